// Load generator for line servers: N connections, each keeping D requests in
// flight, spread over several epoll threads so the client is never what
// bounds the figure. Every reply is checked byte for byte; a wrong one ends
// the run. Prints one result line:
//   rps=<requests per second> p50_us=<..> p99_us=<..> p999_us=<..> replies=<n>
// With --idle it opens the connections, has each answered once, prints
// "idle=<n>" and holds them until killed; --free-port prints a free loopback
// port for the run script. A "{n}" in the request is replaced by a count
// of the connection's requests, so each one can change a value; a "{r}" by
// a number drawn at random below --range. With --tls every connection
// speaks TLS (the server's certificate is not checked: this measures the
// cost of the encryption, not who the server is).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 1;
  int depth = 1;
  int threads = 4;
  double warmup_s = 1.0;
  double duration_s = 5.0;
  std::string request = "ping\r\n";
  uint64_t range = 1;  // a "{r}" in the request is a number below it
  std::string reply = "OK pong\r\n";
  bool idle = false;
  bool free_port = false;
  bool tls = false;
};

// The client context when --tls is given.
SSL_CTX* g_tls = nullptr;

struct Conn {
  int fd = -1;
  // With --tls: the connection's TLS state; its handshake is done first.
  SSL* ssl = nullptr;
  bool handshaken = false;
  std::string in;
  std::string out;
  size_t out_sent = 0;
  std::deque<Clock::time_point> sent_at;
  uint64_t requests = 0;
  bool want_write = false;             // replies queued requests to send
  bool want_write_registered = false;  // EPOLLOUT is asked for
};

std::atomic<bool> g_failed{false};

// Reports the first failure only; every worker stops at the next event.
void Fail(const char* what) {
  const int error = errno;
  if (!g_failed.exchange(true)) {
    std::fprintf(stderr, "ping_load: %s: %s\n", what, std::strerror(error));
  }
}

// Starts a non-blocking connect; the descriptor, or -1.
int StartConnect(const Options& o) { return ConnectTo(o.host.c_str(), o.port, false); }

class Worker {
 public:
  Worker(const Options& o, int conns) : o_(o), conns_(static_cast<size_t>(conns)) {}
  ~Worker() {
    for (Conn& c : conns_) {
      if (c.ssl != nullptr) SSL_free(c.ssl);
      if (c.fd >= 0) close(c.fd);
    }
    if (epoll_ >= 0) close(epoll_);
  }

  // Connects the connections a few at a time and has each answer one
  // request, so the server has accepted them all before anything is
  // measured. Few connects in flight keep the server's accept queue (128)
  // from overflowing: a dropped SYN is retried only after a second or more.
  bool Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    size_t started = 0;
    size_t answered = 0;
    epoll_event events[256];
    while (!g_failed && answered < conns_.size()) {
      while (started < conns_.size() && started - answered < kConnectsInFlight) {
        if (!StartOne(started++)) return false;
      }
      if (Clock::now() > deadline) {
        errno = ETIMEDOUT;
        Fail("connections not answered in time");
        return false;
      }
      const int n = epoll_wait(epoll_, events, 256, 10);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          const size_t before = c.sent_at.size();
          Read(c, /*resend=*/false);
          if (before == 1 && c.sent_at.empty()) ++answered;
        }
        if (events[i].events & EPOLLOUT) Flush(c);
      }
    }
    return !g_failed;
  }

  void Run(Clock::time_point measure_from, Clock::time_point measure_to) {
    from_ = measure_from;
    to_ = measure_to;
    for (Conn& c : conns_) {
      for (int d = 0; d < o_.depth; ++d) Queue(c);
      Flush(c);
    }
    epoll_event events[256];
    while (!g_failed && Clock::now() < to_) {
      const int n = epoll_wait(epoll_, events, 256, 10);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(c, /*resend=*/true);
        if (c.want_write || (events[i].events & EPOLLOUT)) Flush(c);
      }
    }
  }

  const Histogram& histogram() const { return histogram_; }

 private:
  // Per worker; the run has at most 8 workers by default, 128 in all.
  static constexpr size_t kConnectsInFlight = 16;

  bool StartOne(size_t i) {
    Conn& c = conns_[i];
    c.fd = StartConnect(o_);
    if (c.fd < 0) {
      Fail("connect");
      return false;
    }
    if (g_tls != nullptr) {
      c.ssl = SSL_new(g_tls);
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
        Fail("SSL_new");
        return false;
      }
      SSL_set_connect_state(c.ssl);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    c.want_write_registered = true;
    Queue(c);  // the priming request leaves once connected
    return true;
  }

 public:
  uint64_t measured() const { return measured_; }

 private:
  void Queue(Conn& c) {
    const size_t counter = o_.request.find("{n}");
    const size_t drawn = o_.request.find("{r}");
    if (counter != std::string::npos) {
      c.out.append(o_.request, 0, counter);
      c.out += std::to_string(++c.requests);
      c.out.append(o_.request, counter + 3, std::string::npos);
    } else if (drawn != std::string::npos) {
      // A name drawn at random below --range, so a large table is read as
      // a real load reads it, not through the caches.
      random_ ^= random_ << 13;
      random_ ^= random_ >> 7;
      random_ ^= random_ << 17;
      c.out.append(o_.request, 0, drawn);
      c.out += std::to_string(random_ % o_.range);
      c.out.append(o_.request, drawn + 3, std::string::npos);
    } else {
      c.out += o_.request;
    }
    c.sent_at.push_back(Clock::now());
  }
  uint64_t random_ = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(this);

  // Takes the replies that arrived; with `resend` each is answered by a new
  // request.
  // False while the TLS handshake is under way (or failed).
  bool Handshake(Conn& c) {
    if (c.ssl == nullptr || c.handshaken) return true;
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      c.handshaken = true;
      return true;
    }
    const int error = SSL_get_error(c.ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      if (!g_failed.exchange(true)) {
        std::fprintf(stderr, "ping_load: TLS handshake: %s\n",
                     ERR_error_string(ERR_get_error(), nullptr));
      }
    }
    return false;
  }

  // TLS reads until the layer wants more from the socket.
  bool ReadTls(Conn& c, char* buffer, size_t size) {
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, static_cast<int>(size));
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      const int error = SSL_get_error(c.ssl, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
      errno = ECONNRESET;
      Fail(error == SSL_ERROR_ZERO_RETURN ? "server closed a connection" : "SSL_read");
      return false;
    }
  }

  void Read(Conn& c, bool resend) {
    char buffer[65536];
    if (!Handshake(c)) return;
    if (c.ssl != nullptr && !ReadTls(c, buffer, sizeof(buffer))) return;
    while (c.ssl == nullptr) {
      const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        errno = ECONNRESET;
        Fail("server closed a connection");
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail("recv");
        return;
      }
      break;
    }
    const size_t len = o_.reply.size();
    size_t pos = 0;
    const Clock::time_point now = Clock::now();
    while (c.in.size() - pos >= len) {
      if (c.in.compare(pos, len, o_.reply) != 0 || c.sent_at.empty()) {
        std::fprintf(stderr, "ping_load: unexpected reply: %s\n", c.in.substr(pos, len).c_str());
        g_failed = true;
        return;
      }
      pos += len;
      if (now >= from_ && now < to_) {
        histogram_.Add(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent_at.front()).count()));
        ++measured_;
      }
      c.sent_at.pop_front();
      if (resend) Queue(c);
    }
    c.in.erase(0, pos);
    c.want_write = !c.out.empty();
  }

  void Flush(Conn& c) {
    if (!Handshake(c)) return;
    while (c.out_sent < c.out.size()) {
      if (c.ssl != nullptr) {
        const int n = SSL_write(c.ssl, c.out.data() + c.out_sent,
                                static_cast<int>(c.out.size() - c.out_sent));
        if (n > 0) {
          c.out_sent += static_cast<size_t>(n);
          continue;
        }
        const int error = SSL_get_error(c.ssl, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
        Fail("SSL_write");
        return;
      }
      const ssize_t n =
          send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Fail("send");
      return;
    }
    if (c.out_sent == c.out.size()) {
      c.out.clear();
      c.out_sent = 0;
    }
    const bool blocked = !c.out.empty();
    if (blocked != c.want_write_registered) SetWriteInterest(c, blocked);
    c.want_write = false;
  }

  void SetWriteInterest(Conn& c, bool on) {
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.want_write_registered = on;
  }

  const Options& o_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  Histogram histogram_;
  uint64_t measured_ = 0;
  Clock::time_point from_, to_;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (arg != name || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    const char* v = nullptr;
    if ((v = value("--host"))) {
      o->host = v;
    } else if ((v = value("--port"))) {
      o->port = std::atoi(v);
    } else if ((v = value("--conns"))) {
      o->conns = std::atoi(v);
    } else if ((v = value("--depth"))) {
      o->depth = std::atoi(v);
    } else if ((v = value("--threads"))) {
      o->threads = std::atoi(v);
    } else if ((v = value("--warmup"))) {
      o->warmup_s = std::atof(v);
    } else if ((v = value("--duration"))) {
      o->duration_s = std::atof(v);
    } else if ((v = value("--request"))) {
      o->request = std::string(v) + "\r\n";
    } else if ((v = value("--range"))) {
      o->range = std::strtoull(v, nullptr, 10);
    } else if ((v = value("--reply"))) {
      o->reply = std::string(v) + "\r\n";
    } else if (arg == "--idle") {
      o->idle = true;
    } else if (arg == "--free-port") {
      o->free_port = true;
    } else if (arg == "--tls") {
      o->tls = true;
    } else {
      std::fprintf(stderr, "ping_load: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return (o->port > 0 || o->free_port) && o->range > 0 && o->conns > 0 && o->depth > 0 &&
         o->threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: ping_load --port P [--host H] [--conns N] [--depth D] [--threads T]\n"
                 "                 [--warmup S] [--duration S] [--request TEXT] [--reply TEXT]\n"
                 "                 [--range N] [--idle] [--tls] | --free-port\n");
    return 2;
  }
  if (o.free_port) return PrintFreePort();
  RaiseFileLimit();
  if (o.tls) {
    g_tls = SSL_CTX_new(TLS_client_method());
    if (g_tls == nullptr) return 1;
    SSL_CTX_set_min_proto_version(g_tls, TLS1_2_VERSION);
    SSL_CTX_set_mode(g_tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  const int threads = std::min(o.threads, o.conns);
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> opening;
  for (int t = 0; t < threads; ++t) {
    const int share = o.conns / threads + (t < o.conns % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, share));
    opening.emplace_back([w = workers.back().get()] { w->Open(); });
  }
  for (auto& t : opening) t.join();
  if (g_failed) return 1;
  if (o.idle) {
    std::printf("idle=%d\n", o.conns);
    std::fflush(stdout);
    for (;;) pause();
  }

  const Clock::time_point start = Clock::now();
  const auto from = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(o.warmup_s));
  const auto to = from + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(o.duration_s));
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w, from, to] { w->Run(from, to); });
  for (auto& t : running) t.join();
  if (g_failed) return 1;

  Histogram all;
  uint64_t replies = 0;
  for (auto& w : workers) {
    all.Merge(w->histogram());
    replies += w->measured();
  }
  std::printf("rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f replies=%llu\n",
              static_cast<double>(replies) / o.duration_s, all.Quantile(0.50) / 1000.0,
              all.Quantile(0.99) / 1000.0, all.Quantile(0.999) / 1000.0,
              static_cast<unsigned long long>(replies));
  return 0;
}
