// The probe of a server that is busy (restoring a large line): every
// --every ms it connects anew, sends `ping` and `info`, reads both replies
// and closes, and keeps the slowest round. It stops when --stop-file exists
// (or after --limit s) and prints one line:
//   rounds=<n> failed=<n> max_ms=<..> p50_ms=<..> p99_ms=<..>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads until two lines have arrived; false on a close, an error or after
// `limit`.
bool ReadTwoLines(int fd, Clock::time_point limit) {
  std::string in;
  while (std::count(in.begin(), in.end(), '\n') < 2) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in.rfind("OK pong\r\n", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, every_ms = 20;
  double limit_s = 600;
  std::string stop_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port") port = std::atoi(argv[i + 1]);
    if (arg == "--every") every_ms = std::atoi(argv[i + 1]);
    if (arg == "--limit") limit_s = std::atof(argv[i + 1]);
    if (arg == "--stop-file") stop_file = argv[i + 1];
  }
  if (port <= 0 || stop_file.empty()) {
    std::fprintf(stderr, "usage: scale_probe --port P --stop-file F [--every MS] [--limit S]\n");
    return 2;
  }
  std::vector<double> rounds;
  int failed = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(limit_s);
  struct stat info;
  while (stat(stop_file.c_str(), &info) != 0 && Clock::now() < end) {
    const auto start = Clock::now();
    const int fd = ConnectTo("127.0.0.1", port, true);
    bool ok = fd >= 0;
    if (ok) {
      const char request[] = "ping\r\ninfo\r\n";
      ok = send(fd, request, sizeof(request) - 1, 0) == static_cast<ssize_t>(sizeof(request) - 1) &&
           ReadTwoLines(fd, start + std::chrono::seconds(10));
      close(fd);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ok) {
      rounds.push_back(ms);
    } else {
      ++failed;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(every_ms));
  }
  std::sort(rounds.begin(), rounds.end());
  auto at = [&](double q) {
    return rounds.empty() ? 0.0 : rounds[static_cast<size_t>(q * (rounds.size() - 1))];
  };
  std::printf("rounds=%zu failed=%d max_ms=%.1f p50_ms=%.2f p99_ms=%.1f\n", rounds.size(), failed,
              rounds.empty() ? 0.0 : rounds.back(), at(0.5), at(0.99));
  return 0;
}
