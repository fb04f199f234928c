// Mixed load against a running, OPEN workshop server with the console
// module: client threads create objects and change them (seti, sets, setf),
// draw order ids and hand some objects over (save), each request pipelined.
// A probe connection traces a marker every 5 ms while a tail thread watches
// the day's log file, which gives the writer queue's age (from the marker's
// acknowledgement to its line on disk). After the measured window the
// server is killed with SIGKILL under load, and the cache files and
// Order.file are checked against everything acknowledged more than 1 s
// before the kill. Prints one result line:
//   ops=<acknowledged operations a second> age_p50_ms=.. age_p99_ms=..
//   checked=<objects> lost=<objects or fields behind> back=<handed-over
//   objects that came back> order_repeats=<ids a restart would give again>
// The objects are checked as the next start would restore them: the cache
// files, then the cache journal's records over them.
// Usage: writer_load <port> <run dir> <server pid> [seconds] [clients] [rate]
//                    [objects] [stop] [check dir]
// rate: acknowledged operations a second over all clients (0, the default:
// as fast as the server answers). objects > 0: the change load instead of
// the mixed one, that many objects made first, then each changed in turn
// (seti Power <round>) at `rate` changes a second. stop: kill (SIGKILL, the
// default), term (SIGTERM; with 0 seconds: one round of changes, then the
// stop at once, waited for), or copy:<command> (the load stops, 2 s later,
// or WRITER_LOAD_COPY_DELAY_S from the environment, the command runs, e.g.
// a copy of the disk as a power cut leaves it, and the check reads `check
// dir`; the server is killed after). The change load also samples the
// server's info every 100 ms (the journal's and the files' backlog ages,
// drops, holds) and its peak RSS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/writer/cache_journal.h"
#include "server/writer/file_record.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDepth = 16;         // requests in flight per connection
constexpr int kOpsPerObject = 48;  // changes before a client moves on
constexpr int kSaveEvery = 10;     // one object in ten is handed over

std::atomic<bool> g_stop{false};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Reads CR LF lines from a socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool Next(std::string* line) {
    for (;;) {
      const size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        return true;
      }
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What a client knows an object should hold, and since when.
struct Expected {
  int value = -1;  // Power v, Name "n<v>", Rate v + 0.5
  Clock::time_point changed;
  bool saved = false;
};

struct ClientState {
  std::map<std::string, Expected> objects;
  long long acked = 0;
  int max_order = 0;
};

void RunClient(int port, int client, double rate, ClientState* state) {
  const int fd = Connect(port);
  if (fd < 0) return;
  Lines lines(fd);
  // A paced client sends each burst when its share of the rate allows it.
  const auto started = Clock::now();
  long long sent = 0;
  struct Op {
    std::string object;
    int value;  // -1: no value change
    bool save;
    bool order;
  };
  int k = 0, step = 0, value = 0;
  std::string name;
  while (!g_stop.load()) {
    std::string burst;
    std::vector<Op> ops;
    for (int i = 0; i < kDepth; ++i) {
      if (step == 0) {
        name = "w" + std::to_string(client) + "_" + std::to_string(k);
        burst += "create machine_press.xml " + name + "\r\n";
        ops.push_back({name, -1, false, false});
      } else if (step == kOpsPerObject) {
        if (k % kSaveEvery == 0) {
          burst += "save " + name + " done\r\n";
          ops.push_back({name, -1, true, false});
        } else {
          burst += "order ORD 1\r\n";
          ops.push_back({name, -1, false, true});
        }
      } else {
        ++value;
        // Each change sets all three, so any snapshot holds one whole value.
        switch (step % 4) {
          case 0:
            burst += "order ORD 1\r\n";
            ops.push_back({name, -1, false, true});
            --value;
            break;
          default:
            burst += "seti " + name + " Power " + std::to_string(value) + "\r\n" + "sets " + name +
                     " Name n" + std::to_string(value) + "\r\n" + "setf " + name + " Rate " +
                     std::to_string(value) + ".5\r\n";
            ops.push_back({name, -2, false, false});
            ops.push_back({name, -2, false, false});
            ops.push_back({name, value, false, false});
            break;
        }
      }
      if (++step > kOpsPerObject) {
        step = 0;
        ++k;
      }
    }
    if (rate > 0) {
      std::this_thread::sleep_until(
          started + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(sent) / rate)));
      sent += static_cast<long long>(ops.size());
    }
    if (!SendAll(fd, burst)) break;
    bool ok = true;
    for (const Op& op : ops) {
      std::string reply;
      if (!lines.Next(&reply)) {
        ok = false;
        break;
      }
      const auto now = Clock::now();
      if (reply.rfind("OK", 0) != 0) continue;
      ++state->acked;
      Expected& e = state->objects[op.object];
      if (op.save) {
        e.saved = true;
        e.changed = now;
      } else if (op.order) {
        const size_t under = reply.rfind('_');
        state->max_order = std::max(state->max_order, std::atoi(reply.c_str() + under + 1));
      } else if (op.value >= 0) {
        e.value = op.value;
        e.changed = now;
      } else if (op.value == -1) {
        e.changed = now;  // created
      }
    }
    if (!ok) break;
  }
  close(fd);
}

// The probe: a marker traced every 5 ms, its acknowledgement time kept.
std::mutex g_probe_lock;
std::map<int, Clock::time_point> g_probe_acked;
std::vector<double> g_ages_ms;

void RunProbe(int port) {
  const int fd = Connect(port);
  if (fd < 0) return;
  Lines lines(fd);
  for (int k = 0; !g_stop.load(); ++k) {
    if (!SendAll(fd, "trace probe" + std::to_string(k) + "\r\n")) break;
    std::string reply;
    if (!lines.Next(&reply)) break;
    {
      std::lock_guard<std::mutex> guard(g_probe_lock);
      g_probe_acked[k] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(fd);
}

// Watches the log directory's files for the probe's lines.
void RunTail(const std::string& log_dir) {
  std::map<std::string, size_t> offsets;
  std::string carry;
  while (!g_stop.load()) {
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
      const std::string path = entry.path().string();
      std::ifstream file(path, std::ios::binary);
      size_t& offset = offsets[path];
      file.seekg(static_cast<std::streamoff>(offset));
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const size_t last = text.rfind('\n');
      if (last == std::string::npos) continue;
      offset += last + 1;
      const auto now = Clock::now();
      size_t at = 0;
      while ((at = text.find("COperateCore::Trace) probe", at)) != std::string::npos && at < last) {
        at += std::strlen("COperateCore::Trace) probe");
        const int k = std::atoi(text.c_str() + at);
        std::lock_guard<std::mutex> guard(g_probe_lock);
        const auto acked = g_probe_acked.find(k);
        if (acked != g_probe_acked.end()) {
          g_ages_ms.push_back(
              std::chrono::duration<double, std::milli>(now - acked->second).count());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int Member(const std::string& doc, const std::string& key, std::string* text = nullptr) {
  const size_t at = doc.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  const char* value = doc.c_str() + at + key.size() + 3;
  if (text != nullptr) {
    const char* end = std::strchr(value + 1, '"');
    *text = end != nullptr ? std::string(value + 1, end) : "";
  }
  return std::atoi(value);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// What the next start restores for line 1: the files, then the journal.
std::map<std::string, std::string> RestoredView(const std::string& dir) {
  std::map<std::string, std::string> view;
  const std::string line_dir = dir + "/cache_obj/1";
  if (std::filesystem::exists(line_dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(line_dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      view[name] = ReadAll(entry.path().string());
    }
  }
  CCacheJournal journal;
  journal.SetRoot(dir);
  journal.Replay([&](int type, const char* payload, uint64_t length) {
    if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return;
    int32_t line_id = 0;
    std::memcpy(&line_id, payload, 4);
    if (line_id != 1) return;
    const std::string name(payload + 4, strnlen(payload + 4, kCacheNameField));
    if (type == kFileTypeCacheRemove) {
      view.erase(name);
    } else if (type == kFileTypeCacheWrite) {
      view[name] = std::string(payload + kCacheHeaderBytes,
                               strnlen(payload + kCacheHeaderBytes, length - kCacheHeaderBytes));
    }
  });
  return view;
}

long long Word(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + key.size() + 2);
}

long long RssKb(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The info sampler of the change load.
struct Samples {
  std::vector<double> journal_age, files_age;
  long long dropped = -1, holds = -1, held_ms = -1, files_behind_max = 0, rss_max_kb = 0;
};

void RunSampler(int port, pid_t server, Samples* out, std::atomic<bool>* stop) {
  const int fd = Connect(port);
  if (fd < 0) return;
  Lines lines(fd);
  while (!stop->load()) {
    if (!SendAll(fd, "info\r\n")) break;
    std::string reply;
    if (!lines.Next(&reply)) break;
    out->journal_age.push_back(static_cast<double>(Word(reply, "journal_age_ms")));
    out->files_age.push_back(static_cast<double>(Word(reply, "files_age_ms")));
    out->dropped = Word(reply, "writer_dropped");
    out->holds = Word(reply, "writer_holds");
    out->held_ms = Word(reply, "writer_held_ms");
    out->files_behind_max = std::max(out->files_behind_max, Word(reply, "files_behind"));
    out->rss_max_kb = std::max(out->rss_max_kb, RssKb(server, "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(fd);
}

// One client's share of the change load: its objects, the last value
// acknowledged for each and when, and when each round's first change was
// acknowledged (for how far behind a value found is).
struct ChangeState {
  static constexpr int kKept = 4;  // acknowledgements kept per object
  std::vector<std::string> names;
  // The last kKept values acknowledged for each object, and when: the value
  // owed at a moment is the last one acknowledged before it.
  std::vector<std::array<int, kKept>> value;
  std::vector<std::array<Clock::time_point, kKept>> when;
  std::vector<int> count;
  std::map<int, Clock::time_point> round_acked;
  long long acked = 0;
  bool failed = false;

  void Ack(size_t i, int v, Clock::time_point at) {
    const int slot = count[i]++ % kKept;
    value[i][static_cast<size_t>(slot)] = v;
    when[i][static_cast<size_t>(slot)] = at;
  }
  // The last value acknowledged at or before `cut`: false when none is known.
  bool Owed(size_t i, Clock::time_point cut, int* v) const {
    bool found = false;
    Clock::time_point best;
    for (int k = 0; k < std::min(count[i], kKept); ++k) {
      const auto at = when[i][static_cast<size_t>(k)];
      if (at <= cut && (!found || at > best)) {
        best = at;
        *v = value[i][static_cast<size_t>(k)];
        found = true;
      }
    }
    return found;
  }
};

// Sends `requests` pipelined in bursts, calling `acked(i)` for each OK.
template <typename Acked>
bool Pipeline(int fd, Lines& lines, size_t count, const std::function<std::string(size_t)>& request,
              double rate, Clock::time_point started, long long* sent, Acked acked) {
  for (size_t at = 0; at < count && !g_stop.load();) {
    std::string burst;
    const size_t n = std::min<size_t>(kDepth * 4, count - at);
    for (size_t i = 0; i < n; ++i) burst += request(at + i);
    if (rate > 0) {
      std::this_thread::sleep_until(
          started + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(*sent) / rate)));
    }
    *sent += static_cast<long long>(n);
    if (!SendAll(fd, burst)) return false;
    for (size_t i = 0; i < n; ++i) {
      std::string reply;
      if (!lines.Next(&reply)) return false;
      if (reply.rfind("OK", 0) == 0) acked(at + i);
    }
    at += n;
  }
  return true;
}

void RunChanges(int port, double rate, int rounds, ChangeState* state, std::atomic<int>* ready,
                std::atomic<bool>* go) {
  const int fd = Connect(port);
  if (fd < 0) {
    state->failed = true;
    ++*ready;
    return;
  }
  Lines lines(fd);
  long long sent = 0;
  const size_t count = state->names.size();
  // The objects first, as fast as the server answers.
  const bool made = Pipeline(
      fd, lines, count,
      [&](size_t i) { return "create machine_press.xml " + state->names[i] + "\r\n"; }, 0,
      Clock::now(), &sent, [&](size_t i) { state->Ack(i, 0, Clock::now()); });
  ++*ready;
  if (!made) state->failed = true;
  while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sent = 0;
  const auto started = Clock::now();
  for (int round = 1; made && !g_stop.load() && (rounds == 0 || round <= rounds); ++round) {
    bool first = true;
    if (!Pipeline(
            fd, lines, count,
            [&](size_t i) {
              return "seti " + state->names[i] + " Power " + std::to_string(round) + "\r\n";
            },
            rate, started, &sent,
            [&](size_t i) {
              const auto now = Clock::now();
              if (first) state->round_acked[round] = now;
              first = false;
              state->Ack(i, round, now);
              ++state->acked;
            })) {
      break;
    }
  }
  close(fd);
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

int ChangeLoad(int port, const std::string& run, pid_t server, double seconds, int clients,
               double rate, int objects, const std::string& stop, const std::string& check_dir) {
  std::vector<ChangeState> states(static_cast<size_t>(clients));
  for (int i = 0; i < objects; ++i) {
    ChangeState& s = states[static_cast<size_t>(i % clients)];
    s.names.push_back("c" + std::to_string(i));
    s.value.emplace_back();
    s.when.emplace_back();
    s.count.push_back(0);
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const bool term_once = stop == "term" && seconds <= 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(RunChanges, port, rate / clients, term_once ? 1 : 0, &states[i], &ready,
                         &go);
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Samples samples;
  std::atomic<bool> sampler_stop{false};
  std::thread sampler(RunSampler, port, server, &samples, &sampler_stop);
  const auto start = Clock::now();
  go = true;
  Clock::time_point cut;
  Clock::time_point load_end;
  double stop_s = 0;
  if (term_once) {
    for (auto& t : threads) t.join();
    threads.clear();
    load_end = Clock::now();
    sampler_stop = true;
    sampler.join();
    cut = Clock::now() + std::chrono::seconds(1);  // everything acknowledged counts
    const auto termed = Clock::now();
    kill(server, SIGTERM);
    while (Alive(server) && Clock::now() - termed < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_s = std::chrono::duration<double>(Clock::now() - termed).count();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sampler_stop = true;
    sampler.join();
    load_end = Clock::now();
    if (stop.rfind("copy:", 0) == 0) {
      g_stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
      // WRITER_LOAD_COPY_DELAY_S: how long after the last acknowledgement
      // the copy is taken (default 2 s).
      const char* delay = std::getenv("WRITER_LOAD_COPY_DELAY_S");
      std::this_thread::sleep_for(
          std::chrono::duration<double>(delay != nullptr ? std::atof(delay) : 2.0));
      cut = Clock::now() - std::chrono::seconds(1);
      const int status = std::system(stop.substr(5).c_str());
      kill(server, SIGKILL);
      if (status != 0) {
        std::fprintf(stderr, "the copy command failed: %d\n", status);
        return 1;
      }
    } else {
      cut = Clock::now() - std::chrono::seconds(1);
      kill(server, stop == "term" ? SIGTERM : SIGKILL);
      g_stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
      while (Alive(server)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto ended = Clock::now();
  const std::map<std::string, std::string> view = RestoredView(check_dir.empty() ? run : check_dir);
  long long acked = 0;
  int checked = 0, lost = 0, behind = 0;
  double worst_s = 0;
  for (const ChangeState& s : states) {
    acked += s.acked;
    for (size_t i = 0; i < s.names.size(); ++i) {
      int owed = 0;
      if (!s.Owed(i, cut, &owed)) continue;
      ++checked;
      const auto found = view.find(s.names[i]);
      if (found == view.end()) {
        ++lost;
        continue;
      }
      const int power = Member(found->second, "Power");
      if (owed > 0 && power < owed) {
        ++behind;
        // Behind since the round after the value found was acknowledged.
        const auto next = s.round_acked.find(std::max(power, 0) + 1);
        if (next != s.round_acked.end()) {
          worst_s = std::max(worst_s, std::chrono::duration<double>(ended - next->second).count());
        }
      }
    }
  }
  const double window = std::chrono::duration<double>(load_end - start).count();
  std::printf(
      "ops=%.0f checked=%d lost=%d behind=%d worst_behind_s=%.2f journal_age_p50_ms=%.0f "
      "journal_age_p99_ms=%.0f files_age_p50_ms=%.0f files_age_p99_ms=%.0f files_behind_max=%lld "
      "dropped=%lld holds=%lld held_ms=%lld rss_max_mb=%.1f stop_s=%.2f\n",
      static_cast<double>(acked) / std::max(window, 0.001), checked, lost, behind, worst_s,
      Percentile(samples.journal_age, 0.5), Percentile(samples.journal_age, 0.99),
      Percentile(samples.files_age, 0.5), Percentile(samples.files_age, 0.99),
      samples.files_behind_max, samples.dropped, samples.holds, samples.held_ms,
      static_cast<double>(samples.rss_max_kb) / 1024.0, stop_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: writer_load <port> <run dir> <server pid> [seconds] [clients] [rate]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string run = argv[2];
  const pid_t server = static_cast<pid_t>(std::atoi(argv[3]));
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10.0;
  const int clients = argc > 5 ? std::atoi(argv[5]) : 4;
  const double rate = argc > 6 ? std::atof(argv[6]) : 0.0;
  const int objects = argc > 7 ? std::atoi(argv[7]) : 0;
  const std::string stop = argc > 8 ? argv[8] : "kill";
  const std::string check_dir = argc > 9 ? argv[9] : "";
  if (objects > 0) {
    return ChangeLoad(port, run, server, seconds, clients, rate, objects, stop, check_dir);
  }

  std::vector<ClientState> states(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(RunClient, port, i, rate / clients, &states[i]);
  }
  threads.emplace_back(RunProbe, port);
  std::thread tail(RunTail, run + "/log");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto killed = Clock::now();
  kill(server, SIGKILL);
  g_stop = true;
  for (auto& t : threads) t.join();
  tail.join();
  usleep(200000);

  long long acked = 0;
  int max_order = 0, checked = 0, lost = 0, back = 0;
  const auto settled = killed - std::chrono::seconds(1);
  const std::map<std::string, std::string> view = RestoredView(run);
  for (const ClientState& s : states) {
    acked += s.acked;
    max_order = std::max(max_order, s.max_order);
    for (const auto& [name, e] : s.objects) {
      if (e.changed > settled) continue;  // acknowledged within the last second
      ++checked;
      const auto found = view.find(name);
      const bool exists = found != view.end();
      if (e.saved) {
        back += exists ? 1 : 0;
        continue;
      }
      if (!exists) {
        ++lost;
        continue;
      }
      if (e.value < 0) continue;
      const std::string& doc = found->second;
      std::string text;
      Member(doc, "Name", &text);
      const bool whole =
          Member(doc, "Power") == e.value && text == "n" + std::to_string(e.value) &&
          doc.find("\"Rate\":" + std::to_string(e.value) + ".5") != std::string::npos;
      lost += whole ? 0 : 1;
    }
  }
  const std::string order = ReadAll(run + "/order_id/Order.file");
  const int mark = Member(order, "index");
  const double window = std::chrono::duration<double>(killed - start).count();
  std::printf(
      "ops=%.0f age_p50_ms=%.1f age_p99_ms=%.1f age_samples=%zu checked=%d lost=%d back=%d "
      "order_mark=%d max_order=%d order_repeats=%d\n",
      static_cast<double>(acked) / window, Percentile(g_ages_ms, 0.5), Percentile(g_ages_ms, 0.99),
      g_ages_ms.size(), checked, lost, back, mark, max_order, std::max(0, max_order - mark));
  return 0;
}
