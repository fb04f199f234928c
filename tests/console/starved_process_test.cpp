// The built server out of descriptors (a lowered RLIMIT_NOFILE): clients that
// cannot be taken in are closed at once instead of waiting in the backlog,
// the clients already in are served, and once descriptors are free again new
// clients are served too.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kServerDescriptors = 64;

std::string Ask(LineClient& client, const std::string& request) {
  return client.Ask(request, std::chrono::milliseconds(3000));
}

TEST(StarvedProcess, OutOfDescriptorsWaitingClientsAreClosedAtOnce) {
  RunDir run(testing_support::BinDir() + "/event_logic.so");

  // Soft and hard: the server raises its soft limit to the hard one.
  ServerProcess server;
  server.SetDescriptorLimit(kServerDescriptors, kServerDescriptors);
  const int port = testing_support::StartMinimalServer(&server, run);
  ASSERT_GT(port, 0) << server.Output();

  // Clients come in until one is turned away: it learns at once.
  std::vector<std::unique_ptr<LineClient>> in;
  bool turned_away = false;
  auto turn_away_took = Clock::duration::zero();
  for (rlim_t i = 0; i < kServerDescriptors && !turned_away; ++i) {
    auto client = std::make_unique<LineClient>();
    ASSERT_TRUE(client->Connect(port));
    const auto asked = Clock::now();
    const std::string reply = Ask(*client, "ping");
    if (reply == "OK pong") {
      in.push_back(std::move(client));
    } else {
      turned_away = true;
      turn_away_took = Clock::now() - asked;
      EXPECT_EQ(reply, "");
    }
  }
  ASSERT_TRUE(turned_away) << server.Output();
  EXPECT_LT(turn_away_took, std::chrono::milliseconds(1000));
  EXPECT_GT(in.size(), 10u);
  EXPECT_TRUE(server.WaitForOutput("WARN, (NetWork::on_accept) accept failed: "))
      << server.Output();
  for (auto& client : in) ASSERT_EQ(Ask(*client, "ping"), "OK pong");

  // Descriptors free again: new clients are served.
  for (int i = 0; i < 5; ++i) in.pop_back();
  LineClient later;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        later.Close();
        return later.Connect(port) && Ask(later, "ping") == "OK pong";
      },
      std::chrono::milliseconds(5000)))
      << server.Output();
}

// The usual soft limit (1,024) would turn clients away long before the hard
// one: the server raises it at start and says so once.
TEST(StarvedProcess, TheServerRaisesItsSoftDescriptorLimitToTheHardOne) {
  RunDir run(testing_support::BinDir() + "/event_logic.so");
  ServerProcess server;
  server.SetDescriptorLimit(kServerDescriptors, 4 * kServerDescriptors);
  const int port = testing_support::StartMinimalServer(&server, run);
  ASSERT_GT(port, 0) << server.Output();
  EXPECT_NE(server.Output().find("INFO, (CWorkshop::Start) descriptor limit 256 (the hard limit), "
                                 "raised from 64"),
            std::string::npos)
      << server.Output();
  std::string limits;
  ASSERT_TRUE(
      testing_support::ReadFile("/proc/" + std::to_string(server.pid()) + "/limits", &limits));
  EXPECT_NE(limits.find("Max open files            256                  256"), std::string::npos)
      << limits;
}

}  // namespace
