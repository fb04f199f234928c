// Soak load for the workshop server with its console module: clients that
// ping, create, set, trace and delete objects in a closed loop and reconnect
// now and then, plus watchers of which some never read. Samples the server's
// RSS and descriptors (from /proc) once the load is steady and at the end.
// Loopback only; bounded by --duration. Prints one result line:
//   requests=<n> errors=<n> p99_us=<..> traces=<n> rss_start_kib=<..>
//   rss_end_kib=<..> fds_start=<..> fds_end=<..> rss_left_kib=<..> fds_left=<..>
//   watched_kib=<..>
// ("left": after every client has gone; "watched": the events one watcher
// was sent from the steady sample to the end, which the silent watchers'
// connections hold unread). Errors: a wrong reply, a refused or
// lost connection; each is counted and the client starts over.
// With --storm N it instead runs N connect/close cycles spread over
// --threads threads and prints
//   storm_cycles=<n> storm_failed=<n> storm_slow=<n> storm_max_ms=<..>
// where a slow connect took over a second (a dropped handshake retried) and
// a failed one was refused or not made within 3 s.
// With --churn N and --pid it instead runs N create/set/delete cycles on
// one connection, pipelined 500 at a time over eight names, and prints
//   churn_cycles=<n> churn_failed=<n> churn_rss_early_kib=<..> churn_rss_end_kib=<..>
// with the server's RSS after a tenth of the cycles and at the end.
// With --attack NAME and --pid it instead runs one attack for --seconds
// while another client pings every 20 ms, and prints
//   attack=<name> worst_ping_ms=<..> pings=<n> rss_before_kib=<..>
//   rss_peak_kib=<..> rss_after_kib=<..>
// The attacks: "http" (a client sending 10 pipelined http requests a second
// to a listener that never answers), "reader" (one client sending 64 KiB
// after 64 KiB of pings as fast as the server takes them), "watchers" (20
// watchers that never read while a client creates, sets and deletes) and
// "idle" (1,100 connections that never send a byte, the pinger connecting
// after them).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"

namespace {

constexpr long kNamesPerClient = 8;

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  int pid = 0;
  double duration_s = 300;
  int clients = 1000;
  int watchers = 20;
  int silent = 5;
  int reconnect_every = 50;  // cycles between a client's reconnects
  std::string config = "machine_lathe.xml";
  int storm = 0;
  int threads = 16;
  long churn = 0;
  std::string attack;
  double attack_s = 10;
};

enum class Kind { kClient, kWatcher, kSilent };

struct Conn {
  Kind kind = Kind::kClient;
  int index = 0;
  int fd = -1;
  bool connecting = false;
  int step = 0;    // position in the cycle
  long cycle = 0;  // cycles completed on this connection
  long serial = 0;
  std::string in;
  std::string expect;
  Clock::time_point sent;
};

long ReadRssKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

long CountFds(int pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), conns_(o.clients + o.watchers) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < o.clients + o.watchers; ++i) {
      Conn& c = conns_[static_cast<size_t>(i)];
      c.index = i;
      c.kind = i < o.clients                           ? Kind::kClient
               : i < o.clients + o.watchers - o.silent ? Kind::kWatcher
                                                       : Kind::kSilent;
    }
  }

  int Run() {
    for (Conn& c : conns_) Open(c);
    const auto start = Clock::now();
    const auto steady_at = start + std::chrono::seconds(10);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o_.duration_s));
    bool sampled = false;
    epoll_event events[256];
    auto last_report = start;
    while (Clock::now() < end) {
      const int n = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u32];
        if (c.fd < 0) continue;
        if (c.connecting) {
          Connected(c, events[i].events);
        } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          Readable(c);
        }
      }
      const auto now = Clock::now();
      if (!sampled && now >= steady_at) {
        sampled = true;
        rss_start_ = ReadRssKib(o_.pid);
        fds_start_ = CountFds(o_.pid);
        watched_start_ = watched_bytes_;
      }
      if (now - last_report >= std::chrono::seconds(30)) {
        last_report = now;
        std::fprintf(stderr, "soak: %.0f s, %ld requests, %ld errors, rss %ld KiB, fds %ld\n",
                     std::chrono::duration<double>(now - start).count(), requests_, errors_,
                     ReadRssKib(o_.pid), CountFds(o_.pid));
      }
    }
    const long rss_end = ReadRssKib(o_.pid);
    const long fds_end = CountFds(o_.pid);
    const long watched_kib = (watched_bytes_ - watched_start_) / 1024;
    for (Conn& c : conns_) Drop(c);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::sort(latencies_.begin(), latencies_.end());
    const double p99 = latencies_.empty() ? 0 : latencies_[latencies_.size() * 99 / 100];
    std::printf(
        "requests=%ld errors=%ld p99_us=%.0f traces=%ld rss_start_kib=%ld rss_end_kib=%ld "
        "fds_start=%ld fds_end=%ld rss_left_kib=%ld fds_left=%ld watched_kib=%ld\n",
        requests_, errors_, p99, traces_, rss_start_, rss_end, fds_start_, fds_end,
        ReadRssKib(o_.pid), CountFds(o_.pid), watched_kib);
    return 0;
  }

 private:
  void Open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::perror("socket");
      std::exit(1);
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connecting = true;
    c.in.clear();
    c.step = 0;
    c.cycle = 0;
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
      Fail(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(c.index);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void Drop(Conn& c) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
  }

  void Fail(Conn& c) {
    ++errors_;
    Drop(c);
    Open(c);
  }

  void Connected(Conn& c, uint32_t events) {
    int error = 0;
    socklen_t len = sizeof(error);
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0 || (events & EPOLLERR)) {
      Fail(c);
      return;
    }
    c.connecting = false;
    epoll_event ev{};
    // A watcher that never reads is never looked at again.
    ev.events = c.kind == Kind::kSilent ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.u32 = static_cast<uint32_t>(c.index);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    if (c.kind == Kind::kClient) {
      Next(c);
    } else {
      Send(c, "watch", "OK");
    }
  }

  // A deleted object's cache file stays on disk (it comes back at a
  // restart), so fresh names would fill cache_obj/ with millions of files
  // and measure the file system rather than the server: each client cycles
  // through a few names of its own.
  std::string Name(const Conn& c) const {
    return "soak" + std::to_string(c.index) + "_" + std::to_string(c.serial % kNamesPerClient);
  }

  // The cycle: ping, create, set, trace, delete.
  void Next(Conn& c) {
    switch (c.step) {
      case 0:
        ++c.serial;
        Send(c, "ping", "OK pong");
        break;
      case 1:
        Send(c, "create " + o_.config + " " + Name(c), "OK");
        break;
      case 2:
        Send(c, "sets " + Name(c) + " Name soak run", "OK");
        break;
      case 3:
        Send(c, "trace soak-mark " + Name(c), "OK");
        break;
      default:
        Send(c, "delete " + Name(c), "OK");
        break;
    }
  }

  void Send(Conn& c, const std::string& request, const char* expect) {
    const std::string bytes = request + "\r\n";
    c.expect = expect;
    c.sent = Clock::now();
    // A request is far smaller than any socket buffer, and one is in flight.
    if (send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      Fail(c);
    }
  }

  void Readable(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Fail(c);  // closed by the server, or reset
      return;
    }
    if (c.kind != Kind::kClient) {
      // The first watcher's count stands for the events every watcher is
      // sent, the silent ones included.
      if (c.index == o_.clients) watched_bytes_ += static_cast<long>(c.in.size());
      c.in.clear();  // the watch reply, then events: read and let go
      return;
    }
    size_t end;
    while ((end = c.in.find("\r\n")) != std::string::npos) {
      const std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 2);
      if (line != c.expect) {
        std::fprintf(stderr, "soak: client %d: got \"%s\", wanted \"%s\"\n", c.index, line.c_str(),
                     c.expect.c_str());
        Fail(c);
        return;
      }
      ++requests_;
      latencies_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent).count()));
      if (c.step == 3) ++traces_;
      if (++c.step == 5) {
        c.step = 0;
        if (++c.cycle == o_.reconnect_every) {
          Drop(c);
          Open(c);
          return;
        }
      }
      Next(c);
    }
  }

  const Options o_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  long requests_ = 0;
  long errors_ = 0;
  long traces_ = 0;
  long rss_start_ = -1;
  long watched_bytes_ = 0;
  long watched_start_ = 0;
  long fds_start_ = -1;
  std::vector<uint32_t> latencies_;
};

// One connect to the server and its close; the connect's duration in ms, or
// -1 when it failed or took over 3 s.
long ConnectOnce(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  long took = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof(error);
    if (poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
        error == 0) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
  }
  close(fd);
  return took;
}

int Storm(const Options& o) {
  std::atomic<int> next{0};
  std::atomic<long> failed{0}, slow{0}, max_ms{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < o.storm) {
        const long took = ConnectOnce(o.port);
        if (took < 0) {
          ++failed;
          continue;
        }
        if (took > 1000) ++slow;
        long seen = max_ms.load();
        while (took > seen && !max_ms.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("storm_cycles=%d storm_failed=%ld storm_slow=%ld storm_max_ms=%ld\n", o.storm,
              failed.load(), slow.load(), max_ms.load());
  return 0;
}

int Churn(const Options& o) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("churn: connect");
    return 1;
  }
  constexpr long kBatch = 500;
  long done = 0, failed = 0, rss_early = -1;
  std::string in;
  while (done < o.churn) {
    std::string out;
    const long n = std::min(kBatch, o.churn - done);
    for (long i = 0; i < n; ++i) {
      const std::string name = "churn" + std::to_string((done + i) % kNamesPerClient);
      out += "create " + o.config + " " + name + "\r\nsets " + name + " Name churn\r\ndelete " +
             name + "\r\n";
    }
    for (size_t at = 0; at < out.size();) {
      const ssize_t sent = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) {
        std::perror("churn: send");
        return 1;
      }
      at += static_cast<size_t>(sent);
    }
    // Every reply is one line; each must be OK.
    for (long replies = 0; replies < 3 * n;) {
      const size_t end = in.find("\r\n");
      if (end == std::string::npos) {
        char buf[65536];
        const ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) {
          std::fprintf(stderr, "churn: the server stopped answering\n");
          return 1;
        }
        in.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (in.compare(0, 2, "OK") != 0) ++failed;
      in.erase(0, end + 2);
      ++replies;
    }
    done += n;
    if (rss_early < 0 && done * 10 >= o.churn) rss_early = ReadRssKib(o.pid);
  }
  close(fd);
  std::printf("churn_cycles=%ld churn_failed=%ld churn_rss_early_kib=%ld churn_rss_end_kib=%ld\n",
              done, failed, rss_early, ReadRssKib(o.pid));
  return 0;
}

// A blocking client of the attacks: connected, one line at a time.
int BlockingClient(int port) {
  const int fd = ConnectTo("127.0.0.1", port, true);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Reads up to the first line that starts with `prefix`; false on a close or
// after the socket's timeout.
bool ReadUntil(int fd, std::string* in, const std::string& prefix) {
  for (;;) {
    size_t end;
    while ((end = in->find("\r\n")) != std::string::npos) {
      const bool found = in->compare(0, prefix.size(), prefix) == 0;
      in->erase(0, end + 2);
      if (found) return true;
    }
    char buf[65536];
    const ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) return false;
    in->append(buf, static_cast<size_t>(got));
  }
}

int Attack(const Options& o) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  std::vector<int> held;
  int silent_listener = -1;
  const long rss_before = ReadRssKib(o.pid);
  if (o.attack == "http") {
    silent_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(silent_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(silent_listener, 1024);
    getsockname(silent_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int target = ntohs(addr.sin_port);
    attackers.emplace_back([&, target] {
      const int fd = BlockingClient(o.port);
      std::string batch;
      for (int i = 0; i < 10; ++i) {
        batch +=
            "http http://127.0.0.1:" + std::to_string(target) + "/" + std::to_string(i) + "\r\n";
      }
      std::string in;
      while (!stop && fd >= 0) {
        if (!SendAll(fd, batch)) break;
        char buf[65536];
        recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (fd >= 0) close(fd);
    });
  } else if (o.attack == "reader") {
    attackers.emplace_back([&] {
      const int fd = BlockingClient(o.port);
      std::string block;
      while (block.size() < 65536) block += "ping\r\n";
      std::thread drain([&] {
        char buf[65536];
        while (!stop && recv(fd, buf, sizeof(buf), 0) > 0) {
        }
      });
      while (!stop && fd >= 0 && SendAll(fd, block)) {
      }
      shutdown(fd, SHUT_RDWR);
      drain.join();
      close(fd);
    });
  } else if (o.attack == "watchers") {
    for (int i = 0; i < 20; ++i) {
      const int fd = BlockingClient(o.port);
      if (fd < 0) continue;
      const int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      SendAll(fd, "watch\r\n");
      held.push_back(fd);
    }
    attackers.emplace_back([&] {
      const int fd = BlockingClient(o.port);
      std::string in;
      for (long n = 0; !stop && fd >= 0; ++n) {
        const std::string name = "attack" + std::to_string(n % 8);
        if (!SendAll(fd, "create " + o.config + " " + name + "\r\nsets " + name +
                             " Name attack\r\ndelete " + name + "\r\n") ||
            !ReadUntil(fd, &in, "") || !ReadUntil(fd, &in, "") || !ReadUntil(fd, &in, "")) {
          break;
        }
      }
      if (fd >= 0) close(fd);
    });
  } else if (o.attack == "idle") {
    for (int i = 0; i < 1100; ++i) {
      const int fd = BlockingClient(o.port);
      if (fd >= 0) held.push_back(fd);
    }
  } else {
    std::fprintf(stderr, "unknown attack %s\n", o.attack.c_str());
    return 2;
  }

  // The other client: a ping every 20 ms, timed; the server's RSS sampled.
  long worst_us = 0, pings = 0, failed = 0, rss_peak = rss_before;
  const auto until = Clock::now() + std::chrono::duration<double>(o.attack_s);
  const int pinger = BlockingClient(o.port);
  std::string in;
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    if (pinger < 0 || !SendAll(pinger, "ping\r\n") || !ReadUntil(pinger, &in, "OK pong")) {
      ++failed;
      break;
    }
    worst_us = std::max<long>(
        worst_us,
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
    ++pings;
    rss_peak = std::max(rss_peak, ReadRssKib(o.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& t : attackers) t.join();
  for (int fd : held) close(fd);
  if (pinger >= 0) close(pinger);
  if (silent_listener >= 0) close(silent_listener);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "attack=%s worst_ping_ms=%.1f pings=%ld ping_failed=%ld rss_before_kib=%ld "
      "rss_peak_kib=%ld rss_after_kib=%ld\n",
      o.attack.c_str(), worst_us / 1000.0, pings, failed, rss_before, rss_peak, ReadRssKib(o.pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") {
      o.port = std::atoi(value);
    } else if (key == "--pid") {
      o.pid = std::atoi(value);
    } else if (key == "--duration") {
      o.duration_s = std::atof(value);
    } else if (key == "--clients") {
      o.clients = std::atoi(value);
    } else if (key == "--watchers") {
      o.watchers = std::atoi(value);
    } else if (key == "--silent") {
      o.silent = std::atoi(value);
    } else if (key == "--config") {
      o.config = value;
    } else if (key == "--storm") {
      o.storm = std::atoi(value);
    } else if (key == "--threads") {
      o.threads = std::atoi(value);
    } else if (key == "--churn") {
      o.churn = std::atol(value);
    } else if (key == "--attack") {
      o.attack = value;
    } else if (key == "--seconds") {
      o.attack_s = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.storm > 0 && o.port > 0 && o.threads > 0) return Storm(o);
  if (o.churn > 0 && o.port > 0 && o.pid > 0) return Churn(o);
  if (!o.attack.empty() && o.port > 0 && o.pid > 0) return Attack(o);
  if (o.port <= 0 || o.pid <= 0 || o.silent > o.watchers) {
    std::fprintf(stderr,
                 "usage: soak_load --port P --pid SERVER_PID [--duration S] [--clients N] "
                 "[--watchers N] [--silent N] [--config FILE]\n"
                 "       soak_load --port P --storm CYCLES [--threads N]\n"
                 "       soak_load --port P --pid SERVER_PID --churn CYCLES [--config FILE]\n");
    return 2;
  }
  return Soak(o).Run();
}
