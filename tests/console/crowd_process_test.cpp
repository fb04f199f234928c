// The built server with 10,000 watchers that all leave at once: the others
// are not sent their closes, so the server's memory does not climb with
// the square of their number, and it serves again once they are gone.
// The time it takes is a benchmark's (bench/soak's crowd), not asserted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr int kWatchers = 10000;
// The test's own sockets, the server's, and some to spare.
constexpr rlim_t kDescriptors = kWatchers + 256;

// A field of /proc/<pid>/status in KiB; -1 when absent.
long StatusKib(pid_t pid, const std::string& key) {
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

// Sets the peak RSS of `pid` back to its RSS now.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

int ConnectBlocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` has come (bounded by the socket's receive timeout).
bool ReadExactly(int fd, const std::string& want) {
  std::string got;
  char buf[256];
  while (got.size() < want.size()) {
    const ssize_t n = recv(fd, buf, std::min(sizeof(buf), want.size() - got.size()), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

std::string Ask(LineClient& client, const std::string& request) {
  return client.Ask(request, std::chrono::milliseconds(10000));
}

TEST(CrowdProcess, TenThousandWatchersLeaveAtOnceInLinearCost) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kDescriptors) {
    GTEST_SKIP() << "the hard descriptor limit " << saved.rlim_max << " is below the "
                 << kDescriptors << " this test needs";
  }
  rlimit raised = saved;
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, kDescriptors);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  RunDir run(testing_support::BinDir() + "/event_logic.so");
  ServerProcess server;
  const int port = testing_support::StartMinimalServer(&server, run);
  ASSERT_GT(port, 0) << server.Output();

  // The watchers come in and watch: the observer, which reads, is told of
  // each, the others are not yet watching.
  LineClient observer;
  ASSERT_TRUE(observer.Connect(port));
  ASSERT_EQ(Ask(observer, "watch"), "OK");
  std::vector<int> watchers;
  watchers.reserve(kWatchers);
  for (int i = 0; i < kWatchers; ++i) {
    const int fd = ConnectBlocking(port);
    ASSERT_GE(fd, 0) << "watcher " << i;
    watchers.push_back(fd);
    ASSERT_TRUE(observer.ReadLine().rfind("EVENT accept ", 0) == 0) << "watcher " << i;
  }
  for (int fd : watchers) ASSERT_EQ(send(fd, "watch\r\n", 7, MSG_NOSIGNAL), 7);
  for (int fd : watchers) ASSERT_TRUE(ReadExactly(fd, "OK\r\n"));
  LineClient pinger;
  ASSERT_TRUE(pinger.Connect(port));
  ASSERT_TRUE(observer.ReadLine().rfind("EVENT accept ", 0) == 0);

  ASSERT_TRUE(ResetPeak(server.pid()));
  const long rss_before = StatusKib(server.pid(), "VmRSS:");
  const auto closing = Clock::now();
  for (int fd : watchers) close(fd);
  // Served again once they are gone; the slowest answer on the way is the
  // benchmark's figure, printed here only.
  auto worst = Clock::duration::zero();
  std::string info;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    const auto asked = Clock::now();
    info = Ask(pinger, "info");
    worst = std::max(worst, Clock::now() - asked);
    if (info.find(" clients=2 ") != std::string::npos) break;
  }
  EXPECT_NE(info.find(" clients=2 "), std::string::npos) << info;
  const long peak = StatusKib(server.pid(), "VmHWM:");
  std::printf(
      "closing %d watchers: %lld ms until served, slowest answer %lld ms, "
      "RSS %ld KiB before, peak %ld KiB\n",
      kWatchers,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
      rss_before, peak);
  // Each of them sent the closes of those before it: N * N / 2 lines, a
  // peak of hundreds of megabytes at this count. Now nothing is sent.
  EXPECT_LT(peak - rss_before, 64 * 1024) << "KiB";
  // The observer heard of the pinger only: no watcher's close.
  ASSERT_EQ(Ask(observer, "ping"), "OK pong");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
