// Address texts: the records' cut copies and the printable form of peer and
// local addresses.
#include "network/network_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// Turns socket addresses into bounded text and a host-order port; LocalText feeds a socket's own
// address through AddrText, whose IPv4 branch copies with CopyAddr. A text of 70 characters is cut
// to 64, with the NUL at dest[64], the buffer's last byte.
void NetWork::CopyAddr(char* dest, const char* text) {
  const size_t n = strnlen(text, kAddrChars);
  memcpy(dest, text, n);
  dest[n] = '\0';
}

NetWork::AddrResult NetWork::AddrText(const sockaddr* sa, char* text, uint32_t* port) {
  text[0] = '\0';
  *port = 0;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    // inet_ntoa's next call overwrites its buffer, so the text is copied out at once.
    CopyAddr(text, inet_ntoa(in4->sin_addr));
    *port = ntohs(in4->sin_port);
    return AddrResult::kOk;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *port = ntohs(in6->sin6_port);
    if (evutil_inet_ntop(AF_INET6, &in6->sin6_addr, text, kTextSize)) return AddrResult::kOk;
    // Only the text is emptied; the port read above stays set.
    text[0] = '\0';
    return AddrResult::kUnprintable;
  }
  return AddrResult::kUnknownFamily;
}

void NetWork::LocalText(evutil_socket_t sock, char* text, uint32_t* port) {
  // Large enough for either family, which is unknown until getsockname fills it in.
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  text[0] = '\0';
  *port = 0;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    AddrText(reinterpret_cast<const sockaddr*>(&local), text, port);
  }
}
