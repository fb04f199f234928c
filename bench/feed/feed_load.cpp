// Load client for the change feed through the console; bench/feed/run
// drives it. Loopback only, bounded by count and time. Three uses:
//   --create N          makes objects <prefix>0 .. <prefix>N-1 from --config
//   --fanout            --subs clients follow one attribute (sub <object>
//                       <attr>) while one client sets it as fast as it can,
//                       each seti waiting for its OK
//   --line              --subs clients follow the whole line (sub *; none is
//                       the baseline) while --setters clients set the int
//                       attribute of --objects objects, paced to --rate
//                       changes/s in all
//   --watch N           N clients send `watch`; on a line "go" from stdin one
//                       more client connects, and every watcher waits for
//                       its EVENT accept; the last connection closes on a
//                       line "end" (bench/feed/run counts the server's
//                       system calls in between)
//   --floor N           no server: one event-sized send to each of N
//                       loopback connections of its own, round after round,
//                       read by --threads threads: what the kernel alone
//                       takes for one change to N subscribers
// Every value set is larger than the last one set on that object, so each
// subscriber checks that no value comes after a newer one, and waits (bounded)
// until it has seen the last value of everything it follows. Prints one
// result line of key=value words; --free-port prints a free loopback port.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/feed/load_support.h"
#include "bench/feed/subscribers.h"

namespace {

using namespace feed_load;

// Makes the objects, 500 requests at a time.
int Create(const Options& o) {
  Requester r(o.port);
  if (!r.ok()) return Fail("connect"), 1;
  constexpr int kWindow = 500;
  for (int i = 0; i < o.create; i += kWindow) {
    const int n = std::min(kWindow, o.create - i);
    std::string batch;
    for (int j = i; j < i + n; ++j)
      batch += "create " + o.config + " " + o.prefix + std::to_string(j) + "\r\n";
    if (!r.Send(batch)) return Fail("send"), 1;
    for (int j = 0; j < n; ++j) {
      const std::string reply = r.Line();
      if (reply != "OK") return Fail("create: " + reply), 1;
    }
  }
  std::printf("created=%d\n", o.create);
  return 0;
}

// One seti after the other, each waiting for its OK; the number made.
int FanoutSetter(const Options& o, Shared& shared, double* elapsed_s) {
  Requester r(o.port);
  if (!r.ok()) return Fail("connect"), 0;
  const std::string head = "seti " + o.object + " " + o.attr + " ";
  const auto start = Clock::now();
  const auto deadline = After(o.duration_s);
  int done = 0;
  while (done < o.changes && Clock::now() < deadline && !g_failed) {
    if (!r.Send(head + std::to_string(o.base + done) + "\r\n")) return Fail("send seti"), done;
    const std::string reply = r.Line();
    if (reply != "OK") return Fail("seti: " + reply), done;
    shared.ok_ns[static_cast<size_t>(done)] = NowNs();
    ++done;
  }
  *elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  shared.final_value[0] = o.base + done - 1;
  return done;
}

// Sets the attribute of the objects k, k + setters, ... in turn, paced to
// its share of the rate with at most kWindow requests in flight; the
// replies it was given.
uint64_t LineSetter(const Options& o, Shared& shared, int k) {
  constexpr uint64_t kWindow = 256;
  Requester r(o.port);
  if (!r.ok()) return Fail("connect"), 0;
  std::vector<int> mine;
  for (int j = k; j < o.objects; j += o.setters) mine.push_back(j);
  if (mine.empty()) return 0;
  const double per_s = o.rate / o.setters;
  const auto start = Clock::now();
  const auto deadline = After(o.duration_s);
  uint64_t sent = 0, acked = 0;
  while (Clock::now() < deadline && !g_failed) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t allowed = static_cast<uint64_t>(per_s * elapsed);
    std::string batch;
    for (; sent < allowed && sent - acked < kWindow; ++sent) {
      const int object = mine[sent % mine.size()];
      const long long value = o.base + static_cast<long long>(sent / mine.size());
      shared.final_value[static_cast<size_t>(object)] = value;
      batch += "seti " + o.prefix + std::to_string(object) + " " + o.attr + " " +
               std::to_string(value) + "\r\n";
    }
    if (!batch.empty() && !r.Send(batch)) return Fail("send seti"), acked;
    // One reply at least when any is due, so the window moves.
    if (sent > acked) {
      const std::string reply = r.Line();
      if (reply != "OK") return Fail("seti: " + reply), acked;
      ++acked;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const uint64_t in_time = acked;
  while (acked < sent && !g_failed) {
    if (r.Line() != "OK") return Fail("seti reply"), in_time;
    ++acked;
  }
  return in_time;
}

// The kernel's share of a fan-out: `--changes` rounds (at most
// `--duration` s) of one send to each of `--floor` connected pairs.
int Floor(const Options& o) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("listen"), 1;
  }
  std::vector<int> readers, writers;
  for (int i = 0; i < o.floor; ++i) {
    readers.push_back(Connect(ntohs(addr.sin_port), true));
    writers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (readers.back() < 0 || writers.back() < 0) return Fail("connect"), 1;
    const int one = 1;
    setsockopt(writers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  close(listener);
  std::atomic<bool> stop{false};
  std::vector<std::thread> reading;
  for (int t = 0; t < o.threads; ++t) {
    reading.emplace_back([&, t] {
      const int ep = epoll_create1(EPOLL_CLOEXEC);
      for (size_t i = static_cast<size_t>(t); i < readers.size();
           i += static_cast<size_t>(o.threads)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = readers[i];
        epoll_ctl(ep, EPOLL_CTL_ADD, readers[i], &ev);
      }
      epoll_event events[256];
      char buffer[65536];
      while (!stop) {
        const int n = epoll_wait(ep, events, 256, 10);
        for (int i = 0; i < n; ++i) recv(events[i].data.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      }
      close(ep);
    });
  }
  static const char kLine[] = "EVENT value fan Power 1000123\r\n";
  Histogram rounds;
  const auto deadline = After(o.duration_s);
  for (int r = 0; r < o.changes && Clock::now() < deadline; ++r) {
    const int64_t start = NowNs();
    for (int fd : writers) send(fd, kLine, sizeof(kLine) - 1, MSG_NOSIGNAL);
    rounds.Add(NowNs() - start);
  }
  stop = true;
  for (auto& t : reading) t.join();
  for (int fd : readers) close(fd);
  for (int fd : writers) close(fd);
  std::printf("floor=%d rounds=%llu round_p50_us=%.1f round_p99_us=%.1f\n", o.floor,
              static_cast<unsigned long long>(rounds.total()), rounds.QuantileUs(0.5),
              rounds.QuantileUs(0.99));
  return 0;
}

// One event to --watch watchers: the connection that makes the server send
// it waits for a line from stdin, so a tracer can be attached before.
int Watch(const Options& o) {
  std::vector<int> watchers;
  for (int i = 0; i < o.watch; ++i) {
    const int fd = Connect(o.port, true);
    if (fd < 0 || !SendAllWaiting(fd, "watch\r\n")) return Fail("watch connect"), 1;
    watchers.push_back(fd);
  }
  // Every OK first, so nothing else is in flight once the event is sent.
  for (int fd : watchers) {
    std::string in;
    const auto deadline = After(10);
    while (in.find("OK\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 100};
      poll(&p, 1, 100);
      if (!ReadSome(fd, &in)) return Fail("watch reply"), 1;
    }
    if (in.find("OK\r\n") == std::string::npos) return Fail("no OK to watch"), 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char word[16] = "";
  if (std::scanf("%15s", word) != 1) return Fail("no go"), 1;
  const int64_t start = NowNs();
  const int trigger = Connect(o.port, true);
  if (trigger < 0) return Fail("trigger connect"), 1;
  Histogram got;
  int received = 0;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::string> in(watchers.size());
  for (size_t i = 0; i < watchers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, watchers[i], &ev);
  }
  std::vector<bool> seen(watchers.size(), false);
  const auto deadline = After(10);
  epoll_event events[256];
  while (received < o.watch && Clock::now() < deadline) {
    const int n = epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      if (!ReadSome(watchers[i], &in[i])) return Fail("watcher closed"), 1;
      if (!seen[i] && in[i].find("EVENT accept ") != std::string::npos) {
        seen[i] = true;
        ++received;
        got.Add(NowNs() - start);
      }
    }
  }
  close(ep);
  std::printf("watchers=%d received=%d p50_us=%.1f last_us=%.1f\n", o.watch, received,
              got.QuantileUs(0.5), got.QuantileUs(0.9995));
  std::fflush(stdout);
  if (std::scanf("%15s", word) != 1) word[0] = '\0';
  close(trigger);
  for (int fd : watchers) close(fd);
  return received == o.watch ? 0 : 1;
}

bool ParseArgs(int argc, char** argv, Options* o, bool* free_port) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto is = [&](const char* name) { return arg == name && v != nullptr && ++i; };
    if (arg == "--free-port") {
      *free_port = true;
    } else if (arg == "--fanout" || arg == "--line") {
      o->mode = arg.substr(2);
    } else if (is("--port")) {
      o->port = std::atoi(v);
    } else if (is("--watch")) {
      o->watch = std::atoi(v);
    } else if (is("--floor")) {
      o->floor = std::atoi(v);
    } else if (is("--create")) {
      o->create = std::atoi(v);
    } else if (is("--config")) {
      o->config = v;
    } else if (is("--prefix")) {
      o->prefix = v;
    } else if (is("--object")) {
      o->object = v;
    } else if (is("--attr")) {
      o->attr = v;
    } else if (is("--subs")) {
      o->subs = std::atoi(v);
    } else if (is("--threads")) {
      o->threads = std::max(1, std::atoi(v));
    } else if (is("--changes")) {
      o->changes = std::atoi(v);
    } else if (is("--objects")) {
      o->objects = std::atoi(v);
    } else if (is("--setters")) {
      o->setters = std::max(1, std::atoi(v));
    } else if (is("--rate")) {
      o->rate = std::atof(v);
    } else if (is("--duration")) {
      o->duration_s = std::atof(v);
    } else if (is("--base")) {
      o->base = std::atoll(v);
    } else if (is("--settle")) {
      o->settle_s = std::atof(v);
    } else {
      std::fprintf(stderr, "feed_load: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return *free_port || o->floor > 0 ||
         (o->port > 0 && (o->create > 0 || o->watch > 0 || !o->mode.empty()));
}

// The subscribers, spread over the worker threads and subscribed.
std::vector<std::unique_ptr<SubWorker>> OpenSubscribers(const Options& o, Shared& shared) {
  const std::string request =
      o.mode == "fanout" ? "sub " + o.object + " " + o.attr + "\r\n" : std::string("sub *\r\n");
  std::vector<std::unique_ptr<SubWorker>> workers;
  std::vector<std::thread> opening;
  const int threads = std::min(o.threads, std::max(o.subs, 1));
  for (int t = 0; t < threads && o.subs > 0; ++t) {
    const int share = o.subs / threads + (t < o.subs % threads ? 1 : 0);
    workers.push_back(std::make_unique<SubWorker>(o, shared, share));
    opening.emplace_back([w = workers.back().get(), &request] { w->Open(request); });
  }
  for (auto& t : opening) t.join();
  return workers;
}

struct SubTotals {
  size_t ordered = 0, current = 0;
  uint64_t events = 0;
  Histogram latency;
};

SubTotals Totals(const std::vector<std::unique_ptr<SubWorker>>& workers) {
  SubTotals t;
  for (const auto& w : workers) {
    t.ordered += w->Ordered();
    t.current += w->CaughtUp();
    t.events += w->Events();
    t.latency.Merge(w->latency());
  }
  return t;
}

// The time from each change's OK until the last subscriber had it, for the
// changes every subscriber saw.
Histogram EverySubscriber(const Options& o, const Shared& shared, int done, int* complete) {
  Histogram h;
  *complete = 0;
  for (int i = 0; i < done; ++i) {
    const size_t c = static_cast<size_t>(i);
    if (shared.receipts[c].load() != o.subs) continue;
    ++*complete;
    h.Add(shared.last_seen_ns[c].load() - shared.ok_ns[c].load());
  }
  return h;
}

// The feed's figures in the server's info line.
struct FeedFigures {
  unsigned long long changes = 0, delivered = 0, coalesced = 0;
};

FeedFigures AskFeed(int port) {
  Requester r(port);
  FeedFigures f;
  if (!r.ok() || !r.Send("info\r\n")) return f;
  const std::string info = " " + r.Line();
  auto figure = [&](const char* key) -> unsigned long long {
    const size_t at = info.find(std::string(" ") + key + "=");
    return at == std::string::npos
               ? 0
               : std::strtoull(info.c_str() + at + std::strlen(key) + 2, nullptr, 10);
  };
  f.changes = figure("feed_changes");
  f.delivered = figure("feed_delivered");
  f.coalesced = figure("feed_coalesced");
  return f;
}

// Runs the setters; the changes they made and, through `elapsed_s`, how
// long they took.
uint64_t Set(const Options& o, Shared& shared, double* elapsed_s) {
  if (o.mode == "fanout") return static_cast<uint64_t>(FanoutSetter(o, shared, elapsed_s));
  std::vector<uint64_t> acked(static_cast<size_t>(o.setters), 0);
  std::vector<std::thread> setting;
  for (int k = 0; k < o.setters; ++k) {
    setting.emplace_back([&, k] { acked[static_cast<size_t>(k)] = LineSetter(o, shared, k); });
  }
  for (auto& t : setting) t.join();
  uint64_t made = 0;
  for (uint64_t a : acked) made += a;
  *elapsed_s = o.duration_s;
  return made;
}

int Run(const Options& o) {
  const bool fanout = o.mode == "fanout";
  Shared shared(fanout ? static_cast<size_t>(o.changes) : 1,
                fanout ? 1 : static_cast<size_t>(o.objects));
  auto workers = OpenSubscribers(o, shared);
  if (g_failed) return 1;
  // From here on: the figures of the changes made, not of the first values.
  const FeedFigures before = AskFeed(o.port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> reading;
  for (auto& w : workers) reading.emplace_back([&w, &stop] { w->Run(stop); });
  double elapsed = o.duration_s;
  const uint64_t made = Set(o, shared, &elapsed);
  stop = true;
  for (auto& t : reading) t.join();
  if (g_failed) return 1;
  const FeedFigures after = AskFeed(o.port);
  const SubTotals t = Totals(workers);
  std::printf("subs=%d changes=%llu rate=%.0f events=%llu ordered=%zu current=%zu", o.subs,
              static_cast<unsigned long long>(made), static_cast<double>(made) / elapsed,
              static_cast<unsigned long long>(t.events), t.ordered, t.current);
  std::printf(" run_changes=%llu run_delivered=%llu run_coalesced=%llu",
              after.changes - before.changes, after.delivered - before.delivered,
              after.coalesced - before.coalesced);
  if (fanout) {
    int complete = 0;
    const Histogram all = EverySubscriber(o, shared, static_cast<int>(made), &complete);
    std::printf(" p50_us=%.1f p99_us=%.1f p999_us=%.1f all_p50_us=%.1f all_p99_us=%.1f complete=%d",
                t.latency.QuantileUs(0.5), t.latency.QuantileUs(0.99), t.latency.QuantileUs(0.999),
                all.QuantileUs(0.5), all.QuantileUs(0.99), complete);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool free_port = false;
  if (!ParseArgs(argc, argv, &o, &free_port)) {
    std::fprintf(stderr,
                 "usage: feed_load --port P --create N [--config F] [--prefix P]\n"
                 "       feed_load --port P --fanout [--subs N] [--object O] [--attr A]\n"
                 "                 [--changes N] [--duration S] [--threads T] [--settle S]\n"
                 "       feed_load --port P --line [--subs N] [--objects N] [--prefix P]\n"
                 "                 [--attr A] [--setters K] [--rate R] [--duration S]\n"
                 "       (both: [--base B], the first value set)\n"
                 "       feed_load --port P --watch N\n"
                 "       feed_load --floor N [--changes ROUNDS] [--threads T]\n"
                 "       feed_load --free-port\n");
    return 2;
  }
  if (free_port) return PrintFreePort();
  RaiseFileLimit();
  if (o.floor > 0) return Floor(o);
  if (o.create > 0) return Create(o);
  if (o.watch > 0) return Watch(o);
  return Run(o);
}
