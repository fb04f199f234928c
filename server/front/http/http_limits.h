// The HTTP front's limits, each with what a request or a connection past it
// gets. No client of the HTTP port can hold the loop or make the server's
// memory grow past what these figures allow.
// Thread: any (constants only).
#pragma once

#include <cstddef>

namespace http_limits {

// The request line and the header lines together; past it 431.
constexpr size_t kMaxHeadBytes = 8192;
// Where libevent stops reading a head at all (the request line, then the
// header lines, each counted against it) and answers 400 itself.
constexpr size_t kHeadCeilingBytes = 65536;
// What a connection reads ahead of the HTTP server: a whole head fits, and
// bytes sent while a reply is written wait in the socket.
constexpr size_t kInputBytes = 2 * kHeadCeilingBytes;
// No request carries a body: any body is 413, refused before it is read.
constexpr size_t kMaxBodyBytes = 0;

// [http] timeout: its default and its range, in seconds. A request head
// must arrive whole within it (one byte a second does not keep a connection
// open), an idle connection is closed after it, and so is one whose reply
// made no progress for that long.
constexpr int kDefaultTimeoutSeconds = 10;
constexpr int kMaxTimeoutSeconds = 3600;

// [http] max_connections: connections open at once; the next one is
// answered 503 and closed. Each holds a descriptor: the server raises its
// descriptor limit at start, and the packaged unit gives it 65,536.
constexpr int kDefaultMaxConnections = 2048;
constexpr int kMaxConnectionsCeiling = 1000000;
// [http] max_streams: event streams open at once; the next request for one
// is answered 503. Each is also a connection; at kStreamMaxBytes each, the
// default's output is at most 512 MiB.
constexpr int kDefaultMaxStreams = 1024;
// A stream whose unsent output passes this holds its changes back: they
// wait in the feed, one value per object and attribute, the latest.
constexpr size_t kStreamReadyBytes = 64 * 1024;
// A stream whose unsent output passes this is closed.
constexpr size_t kStreamMaxBytes = 512 * 1024;
// How often a stream gets a comment line, so proxies and readers see that
// it lives (and a reader that left is noticed).
constexpr int kPingSeconds = 15;
// How often the state is looked at for the streams' state events.
constexpr int kStatePollMs = 250;

// Objects in one page of /api/objects, by default and at most.
constexpr int kDefaultPage = 1000;
constexpr int kMaxPage = 10000;

// The largest file of web/ that is served.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace http_limits
