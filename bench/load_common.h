// What the load clients of the benchmarks share: a latency histogram,
// connects, blocking sends and socket timeouts, the descriptor limit raised
// for thousands of connections, and a free loopback port for the run
// scripts.
// Thread: a histogram belongs to one thread; merge them at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Log-linear latency histogram in nanoseconds: 32 sub-buckets per power of
// two, so a percentile is off by at most about 3%.
class Histogram {
 public:
  static constexpr int kSub = 32;
  static constexpr int kPowers = 40;
  Histogram() : counts_(kSub * kPowers, 0) {}
  // A negative time (clocks of two threads) counts as 0.
  void Add(int64_t ns) {
    ++counts_[Index(ns > 0 ? static_cast<uint64_t>(ns) : 0)];
    ++total_;
  }
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  uint64_t total() const { return total_; }
  // The upper edge of the bucket that holds the q-quantile, in ns.
  double Quantile(double q) const {
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return UpperEdge(static_cast<int>(i));
    }
    return 0;
  }
  double QuantileUs(double q) const { return Quantile(q) / 1000.0; }

 private:
  static int Index(uint64_t ns) {
    if (ns < kSub) return static_cast<int>(ns);
    const int power = 63 - __builtin_clzll(ns);  // ns >= 2^power
    const int shift = power - 5;                 // keep 5 bits below the top
    const int sub = static_cast<int>((ns >> shift) & (kSub - 1));
    const int index = (power - 4) * kSub + sub;
    return std::min(index, kSub * kPowers - 1);
  }
  static double UpperEdge(int index) {
    if (index < kSub) return index + 1;
    const int power = index / kSub + 4;
    const int sub = index % kSub;
    return std::ldexp(1.0 + (sub + 1) / static_cast<double>(kSub), power);
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
};

// A TCP connection to `host` (numeric) and `port` with Nagle off, begun
// (non-blocking) or made (blocking); the descriptor, or -1.
inline int ConnectTo(const char* host, int port, bool blocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Blocking send of all of `text`; false on an error or the socket's send
// timeout.
inline bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Receive and send timeouts of `seconds` on a blocking socket.
inline void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The soft descriptor limit raised to the hard one.
inline void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Prints a loopback port that was free a moment ago, for the run script;
// the exit code.
inline int PrintFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  close(fd);
  return 0;
}
