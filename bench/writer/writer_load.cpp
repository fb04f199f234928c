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
// Usage: writer_load <port> <run dir> <server pid> [seconds] [clients] [rate]
// rate: acknowledged operations a second over all clients (0, the default:
// as fast as the server answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  for (const ClientState& s : states) {
    acked += s.acked;
    max_order = std::max(max_order, s.max_order);
    for (const auto& [name, e] : s.objects) {
      if (e.changed > settled) continue;  // acknowledged within the last second
      ++checked;
      const std::string path = run + "/cache_obj/1/" + name;
      const bool exists = std::filesystem::exists(path);
      if (e.saved) {
        back += exists ? 1 : 0;
        continue;
      }
      if (!exists) {
        ++lost;
        continue;
      }
      if (e.value < 0) continue;
      const std::string doc = ReadAll(path);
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
