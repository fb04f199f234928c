// Crowd and flood load for the workshop server with its console module,
// each case beside its peer in one run, while a ping client measures the
// slowest answer (one ping in flight, 1 ms apart):
//   storm:  --cycles connect/close cycles from 8 threads, with no watcher
//           connected, with --watchers clients connected that do not
//           watch, and with them watching (and reading);
//   close:  those watchers all closed at once, until the server counts only
//           the ping client again;
//   flood:  --flood-s seconds of one client sending 64 KiB of pings after
//           64 KiB and reading the replies, beside the same time without it.
// Prints one line of key=value figures; RSS from /proc (the peak through
// clear_refs, so the server must be this user's). Loopback only, bounded.
//   crowd_load --port P --pid SERVER_PID [--watchers 10000] [--cycles 5000]
//              [--flood-s 5]
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  int pid = 0;
  int watchers = 10000;
  int cycles = 5000;
  double flood_s = 5;
};

long StatusKib(int pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

void ResetPeak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

// Sends `line` and reads up to its CR LF reply; false on failure or after 30 s.
bool Ask(int fd, const std::string& line, std::string* reply) {
  const std::string bytes = line + "\r\n";
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  reply->clear();
  char c;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') return true;
    if (c != '\r') reply->push_back(c);
  }
  return false;
}

// Pings back to back, 1 ms apart, and keeps the slowest answer.
class Pinger {
 public:
  explicit Pinger(int port) : fd_(ConnectTo("127.0.0.1", port, true)) {}
  ~Pinger() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Start() {
    worst_us_ = 0;
    stop_ = false;
    thread_ = std::thread([this] {
      std::string reply;
      while (!stop_) {
        const auto asked = Clock::now();
        if (!Ask(fd_, "ping", &reply) || reply != "OK pong") {
          failed_ = true;
          return;
        }
        const long us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
        worst_us_ = std::max(worst_us_.load(), us);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The slowest answer since Start, in ms.
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return worst_us_ / 1000.0;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{true};
  std::atomic<bool> failed_{false};
  std::atomic<long> worst_us_{0};
};

// Reads and drops what the watchers are sent, until stopped.
class Drain {
 public:
  explicit Drain(const std::vector<int>& fds) : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    thread_ = std::thread([this] {
      epoll_event events[256];
      char buf[65536];
      while (!stop_) {
        const int n = epoll_wait(epoll_, events, 256, 50);
        for (int i = 0; i < n; ++i) {
          while (recv(events[i].data.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
          }
        }
      }
    });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(epoll_);
  }

 private:
  int epoll_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients the server counts now, from `info`; -1 when it did not answer.
int ClientCount(int fd) {
  std::string reply;
  if (!Ask(fd, "info", &reply)) return -1;
  const size_t at = reply.find(" clients=");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 9);
}

// Connect/close cycles from 8 threads, until the server (asked on `asker`)
// has seen every one go and counts `clients` again; cycles per second.
double Storm(int port, int cycles, int asker, int clients) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < cycles) {
        const int fd = ConnectTo("127.0.0.1", port, true);
        if (fd >= 0) close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (ClientCount(asker) > clients && Clock::now() < give_up) {
  }
  return cycles / std::chrono::duration<double>(Clock::now() - start).count();
}

int Run(const Options& o) {
  RaiseFileLimit();
  Pinger pinger(o.port);
  const int asker = ConnectTo("127.0.0.1", o.port, true);
  if (!pinger.ok() || asker < 0) {
    std::fprintf(stderr, "crowd_load: cannot connect to port %d\n", o.port);
    return 1;
  }
  const int base_clients = ClientCount(asker);

  // Storm without watchers, then with them.
  pinger.Start();
  const double storm_alone = Storm(o.port, o.cycles, asker, base_clients);
  const double storm_alone_ping = pinger.Stop();
  std::vector<int> watchers;
  for (int i = 0; i < o.watchers; ++i) {
    const int fd = ConnectTo("127.0.0.1", o.port, true);
    if (fd < 0) {
      std::fprintf(stderr, "crowd_load: watcher %d could not connect\n", i);
      return 1;
    }
    watchers.push_back(fd);
  }
  // The same storm with them connected, not yet watching.
  pinger.Start();
  const double storm_idle = Storm(o.port, o.cycles, asker, base_clients + o.watchers);
  const double storm_idle_ping = pinger.Stop();
  std::string reply;
  for (int fd : watchers) send(fd, "watch\r\n", 7, MSG_NOSIGNAL);
  for (int fd : watchers) {
    // The reply, after any accepts it was sent before watching: none.
    if (!Ask(fd, "ping", &reply)) return 1;
  }
  const long rss_watching = StatusKib(o.pid, "VmRSS:");
  double storm_crowd = 0;
  double storm_crowd_ping = 0;
  {
    Drain drain(watchers);
    pinger.Start();
    storm_crowd = Storm(o.port, o.cycles, asker, base_clients + o.watchers);
    storm_crowd_ping = pinger.Stop();
  }

  // Every watcher closed at once.
  ResetPeak(o.pid);
  const long rss_before_close = StatusKib(o.pid, "VmRSS:");
  pinger.Start();
  const auto closing = Clock::now();
  for (int fd : watchers) close(fd);
  const auto give_up = closing + std::chrono::seconds(60);
  while (ClientCount(asker) > base_clients && Clock::now() < give_up) {
  }
  const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
  const double close_ping = pinger.Stop();
  const long close_peak = StatusKib(o.pid, "VmHWM:");

  // A flooding client beside the same time without it.
  auto quiet = [&] {
    pinger.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.flood_s));
    return pinger.Stop();
  };
  const double flood_alone_ping = quiet();
  ResetPeak(o.pid);
  const int flooder = ConnectTo("127.0.0.1", o.port, true);
  std::atomic<bool> flooding{true};
  std::atomic<long> flood_replies{0};
  std::thread reader([&] {
    char buf[65536];
    while (flooding) {
      pollfd p{flooder, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const ssize_t n = recv(flooder, buf, sizeof(buf), 0);
      if (n <= 0) return;
      flood_replies += static_cast<long>(std::count(buf, buf + n, '\n'));
    }
  });
  std::string block;
  while (block.size() + 6 <= 65536) block += "ping\r\n";
  std::thread writer([&] {
    while (flooding) {
      if (send(flooder, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  const double flood_ping = quiet();
  flooding = false;
  shutdown(flooder, SHUT_RDWR);
  writer.join();
  reader.join();
  close(flooder);
  const long flood_peak = StatusKib(o.pid, "VmHWM:");

  std::printf(
      "watchers=%d cycles=%d storm_alone_per_s=%.0f storm_alone_worst_ping_ms=%.1f "
      "storm_idle_per_s=%.0f storm_idle_worst_ping_ms=%.1f storm_crowd_per_s=%.0f "
      "storm_crowd_worst_ping_ms=%.1f rss_watching_kib=%ld "
      "close_ms=%.0f close_worst_ping_ms=%.1f close_rss_before_kib=%ld close_peak_kib=%ld "
      "flood_s=%.0f flood_alone_worst_ping_ms=%.1f flood_worst_ping_ms=%.1f "
      "flood_replies=%ld flood_peak_kib=%ld rss_end_kib=%ld ping_failed=%d\n",
      o.watchers, o.cycles, storm_alone, storm_alone_ping, storm_idle, storm_idle_ping, storm_crowd,
      storm_crowd_ping, rss_watching, close_ms, close_ping, rss_before_close, close_peak, o.flood_s,
      flood_alone_ping, flood_ping, flood_replies.load(), flood_peak, StatusKib(o.pid, "VmRSS:"),
      pinger.failed() ? 1 : 0);
  close(asker);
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
    } else if (key == "--watchers") {
      o.watchers = std::atoi(value);
    } else if (key == "--cycles") {
      o.cycles = std::atoi(value);
    } else if (key == "--flood-s") {
      o.flood_s = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.port <= 0 || o.pid <= 0) {
    std::fprintf(stderr,
                 "usage: crowd_load --port P --pid SERVER_PID [--watchers N] [--cycles N] "
                 "[--flood-s S]\n");
    return 2;
  }
  return Run(o);
}
