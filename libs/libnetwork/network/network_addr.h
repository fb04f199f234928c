// Address texts of the engine's records and log lines: a given host text cut
// to the records' size, and the printable form of a peer's or a socket's own
// address.
// Thread: any; these keep no state.
#pragma once

#include <event2/util.h>

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace NetWork {

// Address texts keep at most this many characters (plus the NUL).
constexpr size_t kAddrChars = 64;
// The size of every address text buffer.
constexpr size_t kTextSize = kAddrChars + 1;

// Copies `text` into `dest` (kTextSize bytes), cut to kAddrChars.
void CopyAddr(char* dest, const char* text);

enum class AddrResult { kOk, kUnprintable, kUnknownFamily };

// Address text (kTextSize bytes, empty unless kOk) and host-order port of
// an IPv4 or IPv6 address.
AddrResult AddrText(const sockaddr* sa, char* text, uint32_t* port);

// The local address of `sock`, for messages about a record that is missing;
// empty text and port 0 when it cannot be read.
void LocalText(evutil_socket_t sock, char* text, uint32_t* port);

}  // namespace NetWork
