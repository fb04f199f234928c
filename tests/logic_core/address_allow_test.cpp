// The allow list of the module's connections: its syntax and which
// addresses and ports each kind of entry takes in.
#include "server/core/address_allow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

bool Allows(const CAddressAllow& list, const std::string& ip, int port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return list.Allows(reinterpret_cast<sockaddr*>(&v4));
  }
  EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr), 1) << ip;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  return list.Allows(reinterpret_cast<sockaddr*>(&v6));
}

TEST(AddressAllow, BlocksPortsAndFamilies) {
  CAddressAllow list;
  std::string error;
  // The entries are parted by comma, space, tab or a mix of them. An IPv6 block needs brackets
  // once a port follows, and an entry without a port takes any port.
  ASSERT_TRUE(
      list.Parse("10.1.0.0/16, 192.168.4.20:502 [fd00::/8]:443,127.0.0.1/32:8000-8099\t"
                 "2001:db8::1 172.16.0.0/12",
                 &error))
      << error;
  const struct {
    const char* ip;
    int port;
    bool allowed;
  } cases[] = {
      {"10.1.255.3", 1, true},        {"10.2.0.1", 80, false},      {"192.168.4.20", 502, true},
      {"192.168.4.20", 503, false},   {"192.168.4.21", 502, false}, {"fd12::5", 443, true},
      {"fd12::5", 80, false},         {"fe00::1", 443, false},      {"127.0.0.1", 8000, true},
      {"127.0.0.1", 8099, true},      {"127.0.0.1", 8100, false},   {"2001:db8::1", 22, true},
      {"2001:db8::2", 22, false},     {"172.31.255.255", 9, true},  {"172.32.0.0", 9, false},
      {"::ffff:10.1.2.3", 80, true},  // mapped: the IPv4 one
      {"::ffff:10.2.2.3", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allows(list, c.ip, c.port), c.allowed) << c.ip << " port " << c.port;
  }
}

TEST(AddressAllow, RefusesWhatIsNotAList) {
  for (const char* text :
       {"10.0.0.0/33", "10.0.0.1:0", "10.0.0.1:70000", "10.0.0.1:90-80", "host.example", "[::1",
        "[::1]x", "::1/129", "10.0.0.1/8/8", "10.0.0.1:", "ok 10.0.0.1"}) {
    CAddressAllow list;
    std::string error;
    EXPECT_FALSE(list.Parse(text, &error)) << text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(error.rfind("not an address block with an optional port: ", 0), 0u) << error;
    EXPECT_FALSE(Allows(list, "10.0.0.1", 80)) << text;
  }
  // A prefix length of 0 takes in every IPv4 address, yet no IPv6 one such as ::1.
  CAddressAllow any_port;
  std::string error;
  ASSERT_TRUE(any_port.Parse("0.0.0.0/0", &error));
  EXPECT_TRUE(Allows(any_port, "8.8.8.8", 53));
  EXPECT_FALSE(Allows(any_port, "::1", 53));
}

}  // namespace
