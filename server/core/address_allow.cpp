/*
 * Parses a list of address blocks and tests socket addresses against it. Parse fills entries_ with
 * network-order address bytes, a prefix length and a port range. Allows brings a sockaddr into the
 * same form and accepts it when Matches agrees for one entry. Parse has to succeed first, since
 * without entries each address is refused.
 */
#include "server/core/address_allow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// A decimal number in [low, high], the whole text.
bool Number(const std::string& text, int low, int high, int* out) {
  // Five digits at most keep the value below 100000, so it cannot overflow. `*out` is written only
  // on success.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

bool CAddressAllow::Parse(const std::string& text, std::string* error) {
  entries_.clear();
  // Also the failure mark: each `break` below leaves the refused item in place, while a good one
  // is cleared, so a non-empty item after the loop means an error.
  std::string item;
  // The added comma ends the last item, so it needs no handling of its own after the loop.
  const std::string padded = text + ",";
  for (char c : padded) {
    if (c != ',' && c != ' ' && c != '\t') {
      item += c;
      continue;
    }
    if (item.empty()) continue;
    std::string block = item, ports;
    bool has_port = false;
    // "[fd00::/8]:443" is split into block "fd00::/8" and ports "443". Without brackets, a block
    // with two or more colons is taken as IPv6 without a port.
    if (block[0] == '[') {
      const size_t close = block.find(']');
      if (close == std::string::npos) break;
      ports = block.substr(close + 1);
      block = block.substr(1, close - 1);
      if (!ports.empty() && ports[0] != ':') break;
      has_port = !ports.empty();
      if (has_port) ports.erase(0, 1);
    } else if (block.find(':') == block.rfind(':') && block.find(':') != std::string::npos) {
      // One colon: an IPv4 block and its port.
      has_port = true;
      ports = block.substr(block.find(':') + 1);
      block.erase(block.find(':'));
    }
    Entry entry{};
    std::string host = block;
    const size_t slash = block.find('/');
    if (slash != std::string::npos) host = block.substr(0, slash);
    if (inet_pton(AF_INET, host.c_str(), entry.bytes) == 1) {
      entry.family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), entry.bytes) == 1) {
      entry.family = AF_INET6;
    } else {
      break;
    }
    const int bits = entry.family == AF_INET ? 32 : 128;
    entry.prefix = bits;
    if (slash != std::string::npos && !Number(block.substr(slash + 1), 0, bits, &entry.prefix)) {
      break;
    }
    entry.port_low = 0;
    entry.port_high = 65535;
    if (has_port) {
      // "8000-8099" gives the range 8000 to 8099. Without a dash, low and high are the same text,
      // so the range is one port.
      const size_t dash = ports.find('-');
      const std::string low = ports.substr(0, dash);
      const std::string high = dash == std::string::npos ? low : ports.substr(dash + 1);
      if (!Number(low, 1, 65535, &entry.port_low) || !Number(high, 1, 65535, &entry.port_high) ||
          entry.port_low > entry.port_high) {
        break;
      }
    }
    entries_.push_back(entry);
    item.clear();
  }
  if (!item.empty()) {
    *error = "not an address block with an optional port: " + item;
    // One bad item voids the whole list, including the good entries before it.
    entries_.clear();
    return false;
  }
  return true;
}

bool CAddressAllow::Matches(const Entry& entry, int family, const uint8_t* bytes, int port) const {
  if (entry.family != family || port < entry.port_low || port > entry.port_high) return false;
  const int whole = entry.prefix / 8;
  if (std::memcmp(entry.bytes, bytes, static_cast<size_t>(whole)) != 0) return false;
  const int rest = entry.prefix % 8;
  // Also keeps the index below in range: for a /128, `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (entry.bytes[whole] & mask) == (bytes[whole] & mask);
}

bool CAddressAllow::Allows(const sockaddr* addr) const {
  if (addr == nullptr) return false;
  int family = addr->sa_family;
  uint8_t bytes[16];
  int port = 0;
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(bytes, &v4->sin_addr, 4);
    port = ntohs(v4->sin_port);
  } else if (family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      family = AF_INET;
      // The IPv4 address is the last four of the 16 bytes. With the family changed as well, it is
      // compared with IPv4 entries only.
      std::memcpy(bytes, v6->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, &v6->sin6_addr, 16);
    }
  } else {
    // Other families, such as local sockets, are refused.
    return false;
  }
  for (const Entry& entry : entries_) {
    if (Matches(entry, family, bytes, port)) return true;
  }
  return false;
}
