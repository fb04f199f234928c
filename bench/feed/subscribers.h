// The subscribers of the change feed's load client: connections spread over
// a few epoll threads, each checking the order of the values it is sent and
// timing the fan-out's changes.
// Ownership: each SubWorker owns its connections.
// Thread: a SubWorker runs on one thread of its own; it shares only Shared.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/feed/load_support.h"

namespace feed_load {

// One subscriber: its connection, what it saw, and how far it is.
struct Sub {
  int fd = -1;
  std::string in;
  int phase = 0;     // 0: waiting for the sub's OK, 1: for the pong, 2: answered
  size_t known = 0;  // objects whose value it has had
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
      if (!SendAllWaiting(s.fd, request)) return Fail("send sub"), false;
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
    // The first values may still be on their way when the pong is in: the
    // server hands changes on a slice at a time.
    for (const Sub& s : subs_) n += s.phase == 2 && s.known == s.last.size() ? 1 : 0;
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
      SendAllWaiting(s.fd, "ping\r\n");
    } else if (s.phase == 1 && text == "OK pong") {
      s.phase = 2;
    } else {
      Fail("unexpected line: " + std::string(text.substr(0, 80)));
    }
  }

  void OnValue(Sub& s, int index, long long value) {
    long long& last = s.last[static_cast<size_t>(index)];
    if (last == 0) ++s.known;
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

}  // namespace feed_load
