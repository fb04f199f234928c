// What the parts of the change feed's load client share: its options, the
// loopback sockets and their lines, the latency histogram, and what the
// setters publish for the subscribers.
// Thread: Shared is written by the setters and read by the subscriber
// threads (atomics, or values read only once the setters are joined).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load_common.h"

namespace feed_load {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string mode;
  int create = 0;
  int floor = 0;
  int watch = 0;
  std::string config = "machine_press.xml";
  std::string prefix = "o";
  std::string object = "fan";
  std::string attr = "Power";
  int subs = 0;
  int threads = 4;
  int changes = 20000;
  int objects = 10000;
  int setters = 4;
  double rate = 100000;
  double duration_s = 10;
  double settle_s = 30;
  // The first value set, above every value the objects hold already (the
  // run script gives each run a base of its own).
  long long base = 1000000;
};

inline const Clock::time_point g_start = Clock::now();
inline std::atomic<bool> g_failed{false};

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_start).count();
}

inline void Fail(const std::string& what) {
  if (!g_failed.exchange(true)) std::fprintf(stderr, "feed_load: %s\n", what.c_str());
}

inline int Connect(int port, bool blocking) { return ConnectTo("127.0.0.1", port, blocking); }

// All of `bytes`, waiting out a full send buffer (the socket may be
// non-blocking); false on an error.
// All of `bytes`, waiting out a full send buffer (the socket may be
// non-blocking); false on an error.
inline bool SendAllWaiting(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// Reads what is there into `in`; false when the server closed or failed.
inline bool ReadSome(int fd, std::string* in) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      in->append(buffer, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof(buffer)) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Calls `line` for every whole CR LF line in `in` and keeps the rest.
template <typename F>
inline void TakeLines(std::string* in, F line) {
  size_t pos = 0;
  for (size_t end; (end = in->find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    line(in->data() + pos, end - pos);
  }
  in->erase(0, pos);
}

inline Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A blocking connection that reads one reply line at a time.
class Requester {
 public:
  explicit Requester(int port) : fd_(Connect(port, true)) {}
  ~Requester() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return SendAllWaiting(fd_, bytes); }
  // The next reply line, or "" when the server closed.
  std::string Line() {
    for (;;) {
      const size_t end = in_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = in_.substr(0, end);
        in_.erase(0, end + 2);
        return line;
      }
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return "";
      in_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string in_;
};

// What the setters publish for the subscribers: when each fan-out value
// was acknowledged, and the last value of each object.
struct Shared {
  std::vector<std::atomic<int64_t>> ok_ns;         // fan-out: by change number
  std::vector<std::atomic<int64_t>> last_seen_ns;  // fan-out: latest receipt
  std::vector<std::atomic<int>> receipts;          // fan-out: subscribers that saw it
  std::vector<long long> final_value;              // line: by object, once set
  explicit Shared(size_t changes, size_t objects)
      : ok_ns(changes), last_seen_ns(changes), receipts(changes), final_value(objects, 0) {}
};

}  // namespace feed_load
