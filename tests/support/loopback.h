// Loopback sockets for the tests' own peers and clients.
#pragma once

namespace testing_support {

// Closes a descriptor (-1: none) on destruction.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A non-blocking listening socket on 127.0.0.1 at a free port, which goes to
// `port`; -1 on failure.
int ListenLoopback(int* port);
// A socket bound to 127.0.0.1 at a free port, which goes to `port`, that does
// not listen: connects to the port are refused for as long as it is open, and
// no other socket can take the port meanwhile. -1 on failure.
int BindLoopback(int* port);
// A blocking socket connected to 127.0.0.1:`port`; -1 on failure.
int ConnectLoopback(int port);

}  // namespace testing_support
