// The two ways the publisher could drive libmosquitto, side by side in one
// run against one broker: on the main thread through its event loop (the
// socket watched on the event base, as CMqttFront does), or on threads of
// their own (mosquitto_loop_start) fed through a bounded, coalescing handoff
// from the main thread. A producer on the main thread publishes at a fixed
// rate over a set of topics; a subscriber in this process measures the time
// from the producer's call to the delivery. Reported per mode and rate: the
// main thread's CPU per message (what the server's loop pays), the whole
// process's CPU, and the latency p50/p99.
// usage: mqtt_modes <broker port> [seconds per run] [topics]
#include <event2/event.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// A monotonic clock, so clock adjustments can't distort a latency. The stamp and the reading of it
// can be compared because producer and subscriber share one process.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User plus system time of the calling thread only, so both readings of a difference must be taken
// on the same thread.
double ThreadCpuS() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Covers every thread of the process, including the subscriber's and those of libmosquitto.
double ProcessCpuS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Delivery latencies, from the payload's stamp.
struct Subscriber {
  // Guards `ms`, which the library's thread appends to while the main thread takes it.
  std::mutex lock;
  std::vector<double> ms;
  std::atomic<long> received{0};
  std::atomic<bool> ready{false};
  mosquitto* mosq = nullptr;

  // Returns true only once the broker has confirmed the subscription, so no run begins before
  // deliveries can arrive. The callbacks run on the thread begun by mosquitto_loop_start, hence
  // the atomic `ready`, polled for up to 500 x 10 ms = 5 s.
  bool Start(int port) {
    mosq = mosquitto_new(nullptr, true, this);
    // Subscribing from the connect callback also covers a reconnect: with a clean session the
    // broker keeps no subscription.
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int) {
      mosquitto_subscribe(m, nullptr, "bench/#", 1);
    });
    mosquitto_subscribe_callback_set(
        mosq, [](mosquitto*, void* self, int, int, const int*) {
          static_cast<Subscriber*>(self)->ready = true;
        });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* arg, const mosquitto_message* m) {
      auto* self = static_cast<Subscriber*>(arg);
      const int64_t now = NowNs();
      const int64_t sent = std::strtoll(static_cast<const char*>(m->payload), nullptr, 10);
      std::lock_guard<std::mutex> hold(self->lock);
      self->ms.push_back((now - sent) / 1e6);
      ++self->received;
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq);
    for (int i = 0; i < 500 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready;
  }
  void Stop() {
    // The disconnect lets the library's thread finish; without it, the unforced loop_stop would
    // wait on. The client is destroyed only after that thread is gone.
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
  std::vector<double> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<double> out;
    out.swap(ms);
    return out;
  }
};

// Takes a copy because it sorts. With 200 values, p = 99 picks index 198; the min keeps p = 100
// inside the vector, and -1 stands for no samples.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p / 100))];
}

// What both modes share: the producer's timer on the main thread's base.
struct Run {
  event_base* base = nullptr;
  int rate = 0;
  int topics = 0;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  long sent = 0;
  std::vector<std::string> names;
  // Hands one message on; the mode's own.
  void (*publish)(Run*, const std::string& topic, const std::string& payload) = nullptr;
  // Around each batch of the producer (the event loop's: the socket corked
  // while a batch is written, so it leaves in full segments).
  void (*begin)(Run*) = nullptr;
  void (*end)(Run*) = nullptr;
  void* mode = nullptr;
};

// Sends whatever the clock says is due rather than a fixed number per tick, so a late tick is made
// up for. At 50000 messages/s a tick after 1 ms sends 50, one after 3 ms sends 150.
void OnProduce(evutil_socket_t, short, void* arg) {
  Run* run = static_cast<Run*>(arg);
  const int64_t now = NowNs();
  if (now >= run->end_ns) {
    event_base_loopbreak(run->base);
    return;
  }
  const long due = static_cast<long>((now - run->start_ns) / 1e9 * run->rate);
  char payload[32];
  // Leaves before `begin`, so a batch that is opened always has messages and is always closed by
  // `end`.
  if (run->sent >= due) return;
  if (run->begin != nullptr) run->begin(run);
  while (run->sent < due) {
    // Stamped anew for each message, so the wait behind earlier messages of the batch isn't
    // counted as latency.
    std::snprintf(payload, sizeof(payload), "%lld", static_cast<long long>(NowNs()));
    run->publish(run, run->names[run->sent % run->topics], payload);
    ++run->sent;
  }
  if (run->end != nullptr) run->end(run);
}

// The main thread drives libmosquitto through the event loop.
struct LoopMode {
  mosquitto* mosq = nullptr;
  event* read_ev = nullptr;
  event* write_ev = nullptr;
  event* misc_ev = nullptr;
  bool connected = false;

  // The write event isn't persistent and is armed only while the library has output pending. A
  // socket is writable nearly all the time, so a standing event would spin the loop. Every call
  // that may queue output is therefore followed by this one.
  void WatchWrite() {
    if (mosquitto_want_write(mosq)) event_add(write_ev, nullptr);
  }
  static void OnRead(evutil_socket_t, short, void* a) {
    auto* self = static_cast<LoopMode*>(a);
    mosquitto_loop_read(self->mosq, 1);
    self->WatchWrite();
  }
  static void OnWrite(evutil_socket_t, short, void* a) {
    auto* self = static_cast<LoopMode*>(a);
    mosquitto_loop_write(self->mosq, 1);
    self->WatchWrite();
  }
  static void OnMisc(evutil_socket_t, short, void* a) {
    auto* self = static_cast<LoopMode*>(a);
    mosquitto_loop_misc(self->mosq);
    self->WatchWrite();
  }
  bool Start(event_base* base, int port) {
    mosq = mosquitto_new(nullptr, true, this);
    // QoS 1 messages beyond this many unacknowledged ones wait in the library's queue.
    mosquitto_max_inflight_messages_set(mosq, 1024);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* s, int rc) {
      static_cast<LoopMode*>(s)->connected = rc == 0;
    });
    if (mosquitto_connect_async(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    const int fd = mosquitto_socket(mosq);
    read_ev = event_new(base, fd, EV_READ | EV_PERSIST, OnRead, this);
    write_ev = event_new(base, fd, EV_WRITE, OnWrite, this);
    // No descriptor, only a timer: it gives the library its regular turn for keepalives and
    // retries.
    misc_ev = event_new(base, -1, EV_PERSIST, OnMisc, this);
    timeval tick{0, 100000};
    event_add(read_ev, nullptr);
    event_add(misc_ev, &tick);
    WatchWrite();
    // The misc timer wakes the loop every 100 ms: at most 5 s.
    for (int i = 0; i < 50 && !connected; ++i) event_base_loop(base, EVLOOP_ONCE);
    return connected;
  }
  static void Publish(Run* run, const std::string& topic, const std::string& payload) {
    auto* self = static_cast<LoopMode*>(run->mode);
    mosquitto_publish(self->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, true);
    self->WatchWrite();
  }
  static void Cork(Run* run) {
    int on = 1;
    setsockopt(mosquitto_socket(static_cast<LoopMode*>(run->mode)->mosq), IPPROTO_TCP, TCP_CORK,
               &on, sizeof(on));
  }
  // Clearing the option pushes out the last partial segment at once, so the end of a batch isn't
  // held back.
  static void Uncork(Run* run) {
    int off = 0;
    setsockopt(mosquitto_socket(static_cast<LoopMode*>(run->mode)->mosq), IPPROTO_TCP, TCP_CORK,
               &off, sizeof(off));
  }
  void Stop() {
    // The events go first, since their callbacks use `mosq`; they must also be freed before the
    // event base.
    event_free(read_ev);
    event_free(write_ev);
    event_free(misc_ev);
    mosquitto_destroy(mosq);
  }
};

// libmosquitto's own thread, fed by a handoff thread from a bounded map
// (one message per topic, the newest) the main thread fills under a lock.
struct ThreadMode {
  // Bounds the number of distinct topics waiting. At the limit a new topic is dropped, while one
  // already waiting still gets its newer payload.
  static constexpr size_t kLimit = 1 << 20;
  mosquitto* mosq = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  std::unordered_map<std::string, std::string> waiting;
  // Lists each key of `waiting` once, in order of first arrival, which the map doesn't keep. Both
  // change together under `lock`.
  std::vector<std::string> order;
  bool done = false;
  std::thread handoff;

  bool Start(int port) {
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_max_inflight_messages_set(mosq, 1024);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq);
    handoff = std::thread([this] {
      std::unordered_map<std::string, std::string> batch;
      std::vector<std::string> batch_order;
      for (;;) {
        {
          std::unique_lock<std::mutex> hold(lock);
          wake.wait(hold, [this] { return done || !order.empty(); });
          // Ends only when nothing is waiting, so messages accepted before Stop are still handed
          // on.
          if (done && order.empty()) return;
          // Only the swap happens under the lock; publishing runs outside it, so the main thread
          // never waits for the library here.
          batch.swap(waiting);
          batch_order.swap(order);
        }
        for (const std::string& topic : batch_order) {
          const std::string& payload = batch[topic];
          mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, true);
        }
        // Must be empty before the next swap, or messages already sent would return to `waiting`.
        batch.clear();
        batch_order.clear();
      }
    });
    return true;
  }
  // A topic still waiting has its payload replaced and keeps its place. Two messages for bench/7
  // before the handoff thread takes them become one delivery, so this mode can deliver fewer than
  // it published.
  static void Publish(Run* run, const std::string& topic, const std::string& payload) {
    auto* self = static_cast<ThreadMode*>(run->mode);
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      auto found = self->waiting.find(topic);
      if (found != self->waiting.end()) {
        found->second = payload;
      } else if (self->waiting.size() < kLimit) {
        // Only the step from empty to filled needs a wake-up; the handoff thread checks `order`
        // again before it sleeps.
        first = self->order.empty();
        self->waiting.emplace(topic, payload);
        self->order.push_back(topic);
      }
    }
    if (first) self->wake.notify_one();
  }
  void Stop() {
    {
      // Set under the lock, so the change can't slip in between the thread's check and its sleep
      // and be missed.
      std::lock_guard<std::mutex> hold(lock);
      done = true;
    }
    wake.notify_one();
    // Joined before the disconnect, because the thread may still be publishing its last batch
    // through `mosq`.
    handoff.join();
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
};

// One run and one table row: connect the chosen mode, let it settle, produce for `seconds`, wait
// for stragglers, then print. Only the chosen mode is started and stopped. Any name other than the
// two event loop ones selects the thread mode.
void Measure(const char* name, int port, int rate, double seconds, int topics, Subscriber* sub) {
  event_base* base = event_base_new();
  Run run;
  run.base = base;
  run.rate = rate;
  run.topics = topics;
  for (int i = 0; i < topics; ++i) run.names.push_back("bench/" + std::to_string(i));
  LoopMode loop;
  ThreadMode threaded;
  const bool corked = std::strcmp(name, "event loop, corked") == 0;
  const bool is_loop = corked || std::strcmp(name, "event loop") == 0;
  if (is_loop ? !loop.Start(base, port) : !threaded.Start(port)) {
    std::fprintf(stderr, "%s: no connection\n", name);
    std::exit(1);
  }
  run.mode = is_loop ? static_cast<void*>(&loop) : static_cast<void*>(&threaded);
  run.publish = is_loop ? &LoopMode::Publish : &ThreadMode::Publish;
  if (corked) {
    run.begin = &LoopMode::Cork;
    run.end = &LoopMode::Uncork;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Discards what came in before the run, such as retained messages the broker sends to a new
  // subscriber. `received` isn't reset by this, hence the baseline below.
  sub->Take();
  const long received0 = sub->received;
  event* produce = event_new(base, -1, EV_PERSIST, OnProduce, &run);
  timeval every{0, 1000};
  event_add(produce, &every);
  const double main0 = ThreadCpuS();
  const double all0 = ProcessCpuS();
  run.start_ns = NowNs();
  run.end_ns = run.start_ns + static_cast<int64_t>(seconds * 1e9);
  // Returns when OnProduce breaks the loop at end_ns.
  event_base_dispatch(base);
  // Read before the wait below, so the figure covers only the producing period.
  const double main_cpu = ThreadCpuS() - main0;
  // What is still on its way arrives (bounded).
  for (int i = 0; i < 300; ++i) {
    // In this mode nothing else drives the socket, so acknowledgements and queued messages move
    // only if the loop is run here. The producer's timer may still fire, but past end_ns it sends
    // nothing.
    if (is_loop) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double all_cpu = ProcessCpuS() - all0;
  const std::vector<double> ms = sub->Take();
  const long got = sub->received - received0;
  event_free(produce);
  if (is_loop) {
    loop.Stop();
  } else {
    threaded.Stop();
  }
  event_base_free(base);
  // 2 s of main thread CPU over 100000 messages prints as 20 µs. The process share is taken over
  // the run plus the 3 s wait (300 x 10 ms): 4 s of CPU in a 5 s run is 50%, where 100% is one
  // full core.
  std::printf("| %s | %d | %.2f | %.0f%% | %.2f | %.2f | %ld / %ld |\n", name, rate,
              main_cpu / run.sent * 1e6, all_cpu / (seconds + 3) * 100, Pct(ms, 50), Pct(ms, 99),
              got, run.sent);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mqtt_modes <broker port> [seconds] [topics]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const int topics = argc > 3 ? std::atoi(argv[3]) : 1000;
  mosquitto_lib_init();
  // One subscriber serves all nine runs, so each run counts by difference.
  Subscriber sub;
  if (!sub.Start(port)) {
    std::fprintf(stderr, "subscriber: no connection\n");
    return 1;
  }
  std::printf("| mode | messages/s | main thread µs per message | process CPU | p50 ms | p99 ms |"
              " delivered / published |\n|---|---|---|---|---|---|---|\n");
  // With the default 5 s, each run takes a little over 8 s, the nine together about 75 s.
  for (int rate : {1000, 10000, 50000}) {
    for (const char* mode : {"event loop", "event loop, corked", "own thread"}) {
      Measure(mode, port, rate, seconds, topics, &sub);
    }
  }
  sub.Stop();
  mosquitto_lib_cleanup();
  return 0;
}
