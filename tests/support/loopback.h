// Loopback sockets for the tests' own peers and clients.
#pragma once

namespace testing_support {

// A non-blocking listening socket on 127.0.0.1 at a free port, which goes to
// `port`; -1 on failure.
int ListenLoopback(int* port);
// A blocking socket connected to 127.0.0.1:`port`; -1 on failure.
int ConnectLoopback(int port);

}  // namespace testing_support
