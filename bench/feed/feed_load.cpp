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
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string mode;
  int create = 0;
  int floor = 0;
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

const Clock::time_point g_start = Clock::now();
std::atomic<bool> g_failed{false};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_start).count();
}

void Fail(const std::string& what) {
  if (!g_failed.exchange(true)) std::fprintf(stderr, "feed_load: %s\n", what.c_str());
}

int Connect(int port, bool blocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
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
bool ReadSome(int fd, std::string* in) {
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
void TakeLines(std::string* in, F line) {
  size_t pos = 0;
  for (size_t end; (end = in->find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    line(in->data() + pos, end - pos);
  }
  in->erase(0, pos);
}

// Log-linear histogram of nanoseconds: 32 sub-buckets per power of two.
class Histogram {
 public:
  Histogram() : counts_(32 * 40, 0) {}
  void Add(int64_t ns) {
    const uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
    ++counts_[Index(v)];
    ++total_;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  uint64_t total() const { return total_; }
  double QuantileUs(double q) const {
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return Upper(static_cast<int>(i)) / 1000.0;
    }
    return 0;
  }

 private:
  static int Index(uint64_t ns) {
    if (ns < 32) return static_cast<int>(ns);
    const int power = 63 - __builtin_clzll(ns);
    const int sub = static_cast<int>((ns >> (power - 5)) & 31);
    return std::min((power - 4) * 32 + sub, 32 * 40 - 1);
  }
  static double Upper(int index) {
    if (index < 32) return index + 1;
    return std::ldexp(1.0 + (index % 32 + 1) / 32.0, index / 32 + 4);
  }
  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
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

// One subscriber: its connection, what it saw, and how far it is.
struct Sub {
  int fd = -1;
  std::string in;
  int phase = 0;  // 0: waiting for the sub's OK, 1: for the pong, 2: ready
  bool ordered = true;
  std::vector<long long> last;  // by object (fan-out: one)
  uint64_t events = 0;
};

// Parses "EVENT value <object> <attr> <int>" for the followed attribute:
// the object's index (fan-out: 0) and the value; false for other lines.
bool ParseValue(const Options& o, const char* line, size_t len, int* index, long long* value) {
  static const char kHead[] = "EVENT value ";
  const size_t head = sizeof(kHead) - 1;
  if (len <= head || std::memcmp(line, kHead, head) != 0) return false;
  const std::string rest(line + head, len - head);
  const size_t blank = rest.find(' ');
  const size_t blank2 = rest.find(' ', blank + 1);
  if (blank == std::string::npos || blank2 == std::string::npos) return false;
  if (rest.compare(blank + 1, blank2 - blank - 1, o.attr) != 0) return false;
  const std::string name = rest.substr(0, blank);
  if (o.mode == "fanout") {
    if (name != o.object) return false;
    *index = 0;
  } else {
    if (name.compare(0, o.prefix.size(), o.prefix) != 0) return false;
    *index = std::atoi(name.c_str() + o.prefix.size());
    if (*index < 0 || *index >= o.objects) return false;
  }
  *value = std::atoll(rest.c_str() + blank2 + 1);
  return true;
}

class SubWorker {
 public:
  SubWorker(const Options& o, Shared& shared, int count) : o_(o), shared_(shared), subs_(count) {}
  ~SubWorker() {
    for (Sub& s : subs_) {
      if (s.fd >= 0) close(s.fd);
    }
    if (epoll_ >= 0) close(epoll_);
  }

  // Connects, subscribes, and waits until every subscription's first values
  // are in (a ping after the sub is answered after them).
  bool Open(const std::string& request) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const size_t slots = o_.mode == "fanout" ? 1 : static_cast<size_t>(o_.objects);
    for (size_t i = 0; i < subs_.size(); ++i) {
      Sub& s = subs_[i];
      s.last.assign(slots, 0);
      s.fd = Connect(o_.port, false);
      if (s.fd < 0) return Fail("connect"), false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
      if (!SendAll(s.fd, request)) return Fail("send sub"), false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!g_failed && Ready() < subs_.size()) {
      if (Clock::now() > deadline) return Fail("subscriptions not answered in time"), false;
      Poll(10);
    }
    return !g_failed;
  }

  size_t Ready() const {
    size_t n = 0;
    for (const Sub& s : subs_) n += s.phase == 2 ? 1 : 0;
    return n;
  }

  // Reads until `stop`, then until every subscriber saw the last values, or
  // the settle time ran out.
  void Run(const std::atomic<bool>& stop) {
    while (!g_failed && !stop) Poll(10);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(o_.settle_s));
    while (!g_failed && CaughtUp() < subs_.size() && Clock::now() < deadline) Poll(10);
  }

  size_t CaughtUp() const {
    size_t n = 0;
    for (const Sub& s : subs_) n += Current(s) ? 1 : 0;
    return n;
  }
  size_t Ordered() const {
    size_t n = 0;
    for (const Sub& s : subs_) n += s.ordered ? 1 : 0;
    return n;
  }
  uint64_t Events() const {
    uint64_t n = 0;
    for (const Sub& s : subs_) n += s.events;
    return n;
  }
  const Histogram& latency() const { return latency_; }

 private:
  bool Current(const Sub& s) const {
    if (o_.mode == "fanout") return s.last[0] == shared_.final_value[0];
    for (size_t i = 0; i < s.last.size(); ++i) {
      if (shared_.final_value[i] != 0 && s.last[i] != shared_.final_value[i]) return false;
    }
    return true;
  }

  void Poll(int timeout_ms) {
    epoll_event events[256];
    const int n = epoll_wait(epoll_, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      Sub& s = subs_[events[i].data.u64];
      if (!ReadSome(s.fd, &s.in)) return Fail("the server closed a subscriber");
      TakeLines(&s.in, [&](const char* line, size_t len) { OnLine(s, line, len); });
    }
  }

  void OnLine(Sub& s, const char* line, size_t len) {
    const std::string_view text(line, len);
    if (text.rfind("EVENT ", 0) == 0) {
      ++s.events;
      int index = 0;
      long long value = 0;
      if (ParseValue(o_, line, len, &index, &value)) OnValue(s, index, value);
    } else if (s.phase == 0 && text == "OK") {
      s.phase = 1;
      SendAll(s.fd, "ping\r\n");
    } else if (s.phase == 1 && text == "OK pong") {
      s.phase = 2;
    } else {
      Fail("unexpected line: " + std::string(text.substr(0, 80)));
    }
  }

  void OnValue(Sub& s, int index, long long value) {
    long long& last = s.last[static_cast<size_t>(index)];
    if (value <= last) s.ordered = false;
    last = value;
    if (o_.mode != "fanout" || value < o_.base) return;
    const size_t change = static_cast<size_t>(value - o_.base);
    if (change >= shared_.ok_ns.size()) return;
    const int64_t now = NowNs();
    const int64_t ok = shared_.ok_ns[change].load();
    // A line can overtake the setter's OK on the way to this process.
    latency_.Add(ok > 0 ? now - ok : 0);
    int64_t seen = shared_.last_seen_ns[change].load();
    while (seen < now && !shared_.last_seen_ns[change].compare_exchange_weak(seen, now)) {
    }
    ++shared_.receipts[change];
  }

  const Options& o_;
  Shared& shared_;
  std::vector<Sub> subs_;
  int epoll_ = -1;
  Histogram latency_;
};

// A blocking connection that reads one reply line at a time.
class Requester {
 public:
  explicit Requester(int port) : fd_(Connect(port, true)) {}
  ~Requester() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }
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

Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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

void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int PrintFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  close(fd);
  return 0;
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
  return *free_port || o->floor > 0 || (o->port > 0 && (o->create > 0 || !o->mode.empty()));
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

int Run(const Options& o) {
  const bool fanout = o.mode == "fanout";
  Shared shared(fanout ? static_cast<size_t>(o.changes) : 1,
                fanout ? 1 : static_cast<size_t>(o.objects));
  auto workers = OpenSubscribers(o, shared);
  if (g_failed) return 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reading;
  for (auto& w : workers) reading.emplace_back([&w, &stop] { w->Run(stop); });
  double elapsed = o.duration_s;
  uint64_t made = 0;
  if (fanout) {
    made = static_cast<uint64_t>(FanoutSetter(o, shared, &elapsed));
  } else {
    std::vector<uint64_t> acked(static_cast<size_t>(o.setters), 0);
    std::vector<std::thread> setting;
    for (int k = 0; k < o.setters; ++k) {
      setting.emplace_back([&, k] { acked[static_cast<size_t>(k)] = LineSetter(o, shared, k); });
    }
    for (auto& t : setting) t.join();
    for (uint64_t a : acked) made += a;
  }
  stop = true;
  for (auto& t : reading) t.join();
  if (g_failed) return 1;
  const SubTotals t = Totals(workers);
  std::printf("subs=%d changes=%llu rate=%.0f events=%llu ordered=%zu current=%zu", o.subs,
              static_cast<unsigned long long>(made), static_cast<double>(made) / elapsed,
              static_cast<unsigned long long>(t.events), t.ordered, t.current);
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
                 "       feed_load --floor N [--changes ROUNDS] [--threads T]\n"
                 "       feed_load --free-port\n");
    return 2;
  }
  if (free_port) return PrintFreePort();
  RaiseFileLimit();
  if (o.floor > 0) return Floor(o);
  if (o.create > 0) return Create(o);
  return Run(o);
}
