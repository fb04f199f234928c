// Load client for the HTTP port's event streams; bench/http/run drives it.
// Loopback only, bounded by time. It opens --streams event streams
// (GET /api/events) spread over --threads reader threads, then one client
// connection sets the int attribute --attr of --objects objects
// (<prefix>0 .. <prefix>N-1, in turn), paced to --rate changes a second for
// --duration seconds, each value --base plus the change's number. Each
// reader takes the number out of each value event and counts the time from
// the seti's send to the event's arrival. With --poll-state S it also asks
// for /api/state every S seconds, as the dashboard page does. Prints one
// line of key=value words:
//   streams=<n> sent=<changes> acked=<OKs> events=<value events>
//   expected=<streams x sent> p50_us=.. p99_us=.. p999_us=.. p9999_us=..
//   rate=<changes/s sent> polls=<state replies> acked_s=<first send to
//   last OK, s>
// --free-port prints a free loopback port for the run script.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int http_port = 0;
  int port = 0;
  int streams = 1;
  int threads = 4;
  int rate = 1000;
  int objects = 1;
  long long base = 0;
  double duration_s = 5.0;
  double poll_state_s = 0.0;
  std::string prefix = "o";
  std::string attr = "Power";
  bool free_port = false;
};

std::atomic<bool> g_failed{false};

void Fail(const std::string& what) {
  const int error = errno;
  if (!g_failed.exchange(true)) {
    std::fprintf(stderr, "http_load: %s: %s\n", what.c_str(), std::strerror(error));
  }
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// When each change was sent, by its number; readers look them up.
class SendTimes {
 public:
  explicit SendTimes(size_t n) : at_(new std::atomic<int64_t>[n]), n_(n) {
    for (size_t i = 0; i < n; ++i) at_[i].store(0, std::memory_order_relaxed);
  }
  size_t size() const { return n_; }
  void Set(size_t i, int64_t ns) { at_[i].store(ns, std::memory_order_release); }
  int64_t Get(size_t i) const { return i < n_ ? at_[i].load(std::memory_order_acquire) : 0; }

 private:
  std::unique_ptr<std::atomic<int64_t>[]> at_;
  size_t n_;
};

// Opens one event stream and reads its head; the descriptor (non-blocking
// from here on) and what came after the head, or -1. HTTP/1.0, so the
// events come as they are, without chunks.
int OpenStream(int port, std::string* rest) {
  const int fd = ConnectTo("127.0.0.1", port, true);
  if (fd < 0) return -1;
  SetTimeouts(fd, 10);
  if (!SendAll(fd, "GET /api/events HTTP/1.0\r\n\r\n")) {
    close(fd);
    return -1;
  }
  std::string in;
  char buffer[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  if (in.compare(0, 12, "HTTP/1.0 200") != 0 && in.compare(0, 12, "HTTP/1.1 200") != 0) {
    std::fprintf(stderr, "http_load: a stream was refused: %s\n", in.substr(0, 40).c_str());
    close(fd);
    return -1;
  }
  rest->assign(in, end + 4, std::string::npos);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

struct Stream {
  int fd = -1;
  std::string in;
};

class Reader {
 public:
  Reader(const Options& o, const SendTimes& times)
      : o_(o), times_(times), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    marker_ = "\"attr\":\"" + o.attr + "\"";
  }
  ~Reader() {
    for (Stream& s : streams_) {
      if (s.fd >= 0) close(s.fd);
    }
    if (epoll_ >= 0) close(epoll_);
  }

  bool Add(int fd, std::string rest) {
    streams_.push_back(Stream{fd, std::move(rest)});
    return true;
  }

  // Registers the streams; call once they are all added.
  void Arm() {
    for (size_t i = 0; i < streams_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, streams_[i].fd, &ev);
      Take(streams_[i]);
    }
  }

  // Reads until `stop` is set and either every stream has seen `*target`
  // events or the grace after the stop is over.
  void Run(const std::atomic<bool>& stop, const std::atomic<uint64_t>& target) {
    epoll_event events[256];
    Clock::time_point stopped{};
    while (!g_failed) {
      if (stop) {
        if (stopped == Clock::time_point{}) stopped = Clock::now();
        if (events_ >= target * streams_.size()) break;
        if (Clock::now() - stopped > std::chrono::seconds(5)) break;
      }
      const int n = epoll_wait(epoll_, events, 256, 10);
      for (int i = 0; i < n; ++i) Read(streams_[events[i].data.u64]);
    }
  }

  const Histogram& histogram() const { return histogram_; }
  uint64_t events() const { return events_; }

 private:
  void Read(Stream& s) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(s.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        s.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        errno = ECONNRESET;
        Fail("the server closed a stream");
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail("recv");
      }
      break;
    }
    Take(s);
  }

  // Takes the whole events out of the stream's input.
  void Take(Stream& s) {
    size_t pos = 0;
    size_t end;
    const int64_t now = NowNs();
    while ((end = s.in.find("\n\n", pos)) != std::string::npos) {
      const size_t at = s.in.find(marker_, pos);
      if (at != std::string::npos && at < end) {
        const size_t value = s.in.find("\"value\":", at);
        if (value != std::string::npos && value < end) {
          const long long number = std::atoll(s.in.c_str() + value + 8) - o_.base;
          const int64_t sent = number >= 0 ? times_.Get(static_cast<size_t>(number)) : 0;
          if (sent > 0) {
            histogram_.Add(now - sent);
            ++events_;
          }
        }
      }
      pos = end + 2;
    }
    s.in.erase(0, pos);
  }

  const Options& o_;
  const SendTimes& times_;
  std::string marker_;
  int epoll_ = -1;
  std::vector<Stream> streams_;
  Histogram histogram_;
  uint64_t events_ = 0;
};

// GET /api/state on a connection of its own; whether a 200 came.
bool PollState(int port) {
  const int fd = ConnectTo("127.0.0.1", port, true);
  if (fd < 0) return false;
  SetTimeouts(fd, 5);
  std::string in;
  if (SendAll(fd, "GET /api/state HTTP/1.0\r\n\r\n")) {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return in.compare(0, 12, "HTTP/1.0 200") == 0 || in.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The setter: seti after seti, paced, the OKs read as they come. Also polls
// the state when asked.
struct SetterResult {
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t polls = 0;
  double seconds = 0;
  // From the first send to the last OK.
  double acked_seconds = 0;
};

SetterResult Set(const Options& o, SendTimes* times, std::atomic<uint64_t>* sent_count) {
  SetterResult r;
  const int fd = ConnectTo("127.0.0.1", o.port, true);
  if (fd < 0) {
    Fail("connect to the client port");
    return r;
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  std::string in;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::microseconds(static_cast<int64_t>(o.duration_s * 1e6));
  Clock::time_point next_poll = start;
  const uint64_t limit = times->size();
  while (!g_failed) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (o.poll_state_s > 0 && now >= next_poll) {
      if (PollState(o.http_port)) ++r.polls;
      next_poll = now + std::chrono::microseconds(static_cast<int64_t>(o.poll_state_s * 1e6));
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const uint64_t due = std::min<uint64_t>(limit, static_cast<uint64_t>(elapsed * o.rate) + 1);
    const int64_t stamp = NowNs();
    for (; r.sent < due; ++r.sent) {
      times->Set(r.sent, stamp);
      out += "seti " + o.prefix + std::to_string(r.sent % o.objects) + " " + o.attr + " " +
             std::to_string(o.base + static_cast<long long>(r.sent)) + "\r\n";
    }
    sent_count->store(r.sent);
    while (!out.empty()) {
      const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.erase(0, static_cast<size_t>(n));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n == 0) {
        errno = ECONNRESET;
        Fail("the server closed the client connection");
      }
      if (n > 0) in.append(buffer, static_cast<size_t>(n));
      size_t pos = 0;
      size_t line_end;
      while ((line_end = in.find("\r\n", pos)) != std::string::npos) {
        if (in.compare(pos, line_end - pos, "OK") == 0) {
          ++r.acked;
        } else {
          errno = EPROTO;
          Fail("seti answered " + in.substr(pos, line_end - pos));
        }
        pos = line_end + 2;
      }
      in.erase(0, pos);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last OKs.
  SetTimeouts(fd, 5);
  fcntl(fd, F_SETFL, flags);
  while (!g_failed && r.acked < r.sent) {
    if (!out.empty()) {
      if (!SendAll(fd, out)) break;
      out.clear();
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
    size_t pos = 0;
    size_t line_end;
    while ((line_end = in.find("\r\n", pos)) != std::string::npos) {
      if (in.compare(pos, line_end - pos, "OK") == 0) ++r.acked;
      pos = line_end + 2;
    }
    in.erase(0, pos);
  }
  r.acked_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return r;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&]() -> const char* {
      ++i;
      return v;
    };
    if (a == "--free-port") {
      o->free_port = true;
    } else if (v == nullptr) {
      return false;
    } else if (a == "--http-port") {
      o->http_port = std::atoi(take());
    } else if (a == "--port") {
      o->port = std::atoi(take());
    } else if (a == "--streams") {
      o->streams = std::atoi(take());
    } else if (a == "--threads") {
      o->threads = std::atoi(take());
    } else if (a == "--rate") {
      o->rate = std::atoi(take());
    } else if (a == "--objects") {
      o->objects = std::atoi(take());
    } else if (a == "--base") {
      o->base = std::atoll(take());
    } else if (a == "--duration") {
      o->duration_s = std::atof(take());
    } else if (a == "--poll-state") {
      o->poll_state_s = std::atof(take());
    } else if (a == "--prefix") {
      o->prefix = take();
    } else if (a == "--attr") {
      o->attr = take();
    } else {
      return false;
    }
  }
  return o->free_port || (o->http_port > 0 && o->port > 0 && o->streams >= 0 && o->threads > 0 &&
                          o->rate > 0 && o->objects > 0 && o->duration_s > 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: http_load --http-port P --port P [--streams N] [--threads T] "
                 "[--rate R] [--objects N] [--prefix p] [--attr A] [--base B] [--duration S] "
                 "[--poll-state S] | --free-port\n");
    return 2;
  }
  if (o.free_port) return PrintFreePort();
  RaiseFileLimit();

  std::vector<std::unique_ptr<Reader>> readers;
  SendTimes times(static_cast<size_t>(o.rate * o.duration_s * 1.1) + 1024);
  for (int t = 0; t < o.threads; ++t) readers.emplace_back(new Reader(o, times));
  for (int i = 0; i < o.streams; ++i) {
    std::string rest;
    const int fd = OpenStream(o.http_port, &rest);
    if (fd < 0) {
      Fail("stream " + std::to_string(i) + " did not open");
      return 1;
    }
    readers[static_cast<size_t>(i % o.threads)]->Add(fd, std::move(rest));
  }
  for (auto& reader : readers) reader->Arm();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    Reader* r = reader.get();
    threads.emplace_back([r, &stop, &sent] { r->Run(stop, sent); });
  }
  const SetterResult set = Set(o, &times, &sent);
  stop = true;
  for (std::thread& t : threads) t.join();

  Histogram all;
  uint64_t events = 0;
  for (auto& reader : readers) {
    all.Merge(reader->histogram());
    events += reader->events();
  }
  std::printf(
      "streams=%d sent=%llu acked=%llu events=%llu expected=%llu p50_us=%.1f p99_us=%.1f "
      "p999_us=%.1f p9999_us=%.1f rate=%.0f polls=%llu acked_s=%.2f\n",
      o.streams, static_cast<unsigned long long>(set.sent),
      static_cast<unsigned long long>(set.acked), static_cast<unsigned long long>(events),
      static_cast<unsigned long long>(set.sent * static_cast<uint64_t>(o.streams)),
      all.QuantileUs(0.5), all.QuantileUs(0.99), all.QuantileUs(0.999), all.QuantileUs(0.9999),
      set.seconds > 0 ? static_cast<double>(set.sent) / set.seconds : 0.0,
      static_cast<unsigned long long>(set.polls), set.acked_seconds);
  return g_failed ? 1 : 0;
}
