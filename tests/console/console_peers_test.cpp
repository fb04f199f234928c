// A whole local workshop: the built server with the console module and the
// sample resources, workshop-peers as registration service and manager.
// Objects made while OPEN survive a restart through the object cache; one
// handed over to the manager does not. Runs on real one-second ticks (the
// links start at the sixth), so it takes about fifteen seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/server_process.h"

namespace {

using std::chrono::seconds;
using testing_support::FileExists;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WaitFor;

std::string Ask(LineClient& client, const std::string& request) {
  if (!client.Send(request + "\r\n")) return "<send failed>";
  return client.ReadLine();
}

// Reads lines until one equals `line`; false when it did not come in time.
bool ReadUntil(LineClient& client, const std::string& line, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.ReadLine(std::chrono::milliseconds(500)) == line) return true;
  }
  return false;
}

TEST(ConsolePeers, ObjectsSurviveARestartUnlessHandedOver) {
  TempDir peers_dir;
  ServerProcess peers;
  int reg_port = 0;
  ASSERT_TRUE(testing_support::StartSamplePeers(&peers, peers_dir.path(), &reg_port))
      << peers.Output();

  RunDir run(testing_support::BinDir() + "/event_logic.so");
  testing_support::WriteSampleResources(run, EXAMPLES_DIR);
  const auto ini = [reg_port](int free_port) {
    return testing_support::SampleIni(free_port, reg_port);
  };

  {
    ServerProcess server;
    const int port = testing_support::StartOnFreePort(&server, run, ini);
    ASSERT_GT(port, 0) << server.Output();
    LineClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_EQ(Ask(client, "create machine_press.xml"), "ERR create failed");
    ASSERT_EQ(Ask(client, "watch"), "OK");
    ASSERT_TRUE(ReadUntil(client, "EVENT line 1", seconds(20))) << server.Output();
    ASSERT_TRUE(WaitFor([&] { return server.Output().find("state =OPEN") != std::string::npos; }));

    EXPECT_EQ(Ask(client, "create machine_press.xml"), "OK");
    EXPECT_EQ(Ask(client, "create machine_lathe.xml"), "OK");
    EXPECT_EQ(Ask(client, "lineid press1"), "OK 1");
    EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_1");
    // The manager echoes custom messages back.
    EXPECT_EQ(Ask(client, "custom 9 two words"), "OK");
    EXPECT_EQ(client.ReadLine(), "EVENT custom 9 two words");
    EXPECT_EQ(Ask(client, "save lathe1 done"), "OK");
    EXPECT_TRUE(peers.WaitForOutput("SaveObject_Request uid=lathe1 val={\"ID\":\"lathe1\""))
        << peers.Output();
    EXPECT_TRUE(peers.WaitForOutput("logic_val=done")) << peers.Output();

    // The writer performs its records in order: once the order id drawn last
    // is on disk, so are the snapshots and the removal queued before it.
    EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_2");
    ASSERT_TRUE(WaitFor([&] {
      std::string text;
      return ReadFile(run.File("order_id/Order.file"), &text) &&
             text.find("\"index\":2") != std::string::npos;
    }));
    ASSERT_TRUE(FileExists(run.File("cache_obj/1/press1")));
    ASSERT_FALSE(FileExists(run.File("cache_obj/1/lathe1")));
    // The server has no orderly stop; SIGKILL leaves no crash dump behind.
    server.Signal(SIGKILL);
    ASSERT_EQ(server.WaitExit(), 128 + SIGKILL);
  }

  ServerProcess server;
  const int port = testing_support::StartOnFreePort(&server, run, ini);
  ASSERT_GT(port, 0) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "watch"), "OK");
  ASSERT_TRUE(ReadUntil(client, "EVENT restored 1 press1", seconds(20))) << server.Output();
  EXPECT_EQ(client.ReadLine(), "EVENT line 1");
  EXPECT_EQ(Ask(client, "gets press1 Name"), "OK Hydraulic press");
  EXPECT_EQ(Ask(client, "geti press1 Power"), "OK 75");
  EXPECT_EQ(Ask(client, "lineid press1"), "OK 1");
  EXPECT_EQ(Ask(client, "lineid lathe1"), "OK -1");
  EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_3");
}

}  // namespace
