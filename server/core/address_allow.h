// The addresses the logic module's own connections and HTTP requests may
// reach ([console] connect_allow): CIDR blocks, each with an optional port
// or port range, e.g. "10.1.0.0/16, 192.168.4.20:502, [fd00::/8]:443,
// 127.0.0.1/32:8000-8099". An IPv6 block with a port is written in
// brackets; an address without a length is one host. An empty list allows
// nothing; no list at all (the key absent) is not made into one.
// Thread: any; immutable once parsed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

class CAddressAllow {
 public:
  // False, with `*error` naming the entry, for a text that is not such a
  // list.
  bool Parse(const std::string& text, std::string* error);

  // The address and port of `addr` (AF_INET or AF_INET6; an IPv4-mapped
  // IPv6 address counts as the IPv4 one) lie in some entry.
  bool Allows(const sockaddr* addr) const;

 private:
  struct Entry {
    int family;  // AF_INET or AF_INET6
    uint8_t bytes[16];
    int prefix;  // bits that must match
    int port_low;
    int port_high;
  };
  bool Matches(const Entry& entry, int family, const uint8_t* bytes, int port) const;

  std::vector<Entry> entries_;
};
