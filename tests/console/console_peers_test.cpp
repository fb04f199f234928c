// A whole local workshop: the built server with the console module and the
// sample resources, workshop-peers as registration service and manager.
// Objects made while OPEN survive a restart through the object cache; one
// handed over to the manager does not; order ids never come twice. Runs on
// real one-second ticks (the links start at the sixth), so it takes about
// twenty-five seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The key=value words of an `info` reply.
std::map<std::string, std::string> Pairs(const std::string& reply) {
  std::map<std::string, std::string> pairs;
  std::istringstream words(reply);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) pairs[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return pairs;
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
  // A cache file as servers before wrote it, once, at creation.
  run.Write("cache_obj/1/old1",
            "{\"ENGINE_CONFIG\":\"machine_lathe.xml\",\"ENGINE_SCRIPT\":\"Machine\","
            "\"ID\":\"old1\",\"Name\":\"Old lathe\",\"Power\":33,\"Rate\":4.25,"
            "\"RunSeconds\":12345678901,\"State\":2}\n");

  {
    ServerProcess server;
    const int port = testing_support::StartOnFreePort(&server, run, ini);
    ASSERT_GT(port, 0) << server.Output();
    LineClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_EQ(Ask(client, "create machine_press.xml"), "ERR create failed: no line loaded");
    ASSERT_EQ(Ask(client, "watch"), "OK");
    ASSERT_TRUE(ReadUntil(client, "EVENT line 1", seconds(20))) << server.Output();
    ASSERT_TRUE(WaitFor([&] { return server.Output().find("state =OPEN") != std::string::npos; }));
    EXPECT_EQ(Ask(client, "gets old1 Name"), "OK Old lathe");
    EXPECT_EQ(Ask(client, "geti old1 Power"), "OK 33");
    EXPECT_EQ(Ask(client, "getf old1 Rate"), "OK 4.25");
    EXPECT_EQ(Ask(client, "geti old1 State"), "OK 2");

    EXPECT_EQ(Ask(client, "create machine_press.xml"), "OK");
    EXPECT_EQ(Ask(client, "create machine_lathe.xml"), "OK");
    // The server's own figures, through the info interface it exports.
    const std::string info = Ask(client, "info");
    const std::map<std::string, std::string> pairs = Pairs(info);
    EXPECT_EQ(info.rfind("OK uptime_ms=", 0), 0u) << info;
    EXPECT_EQ(pairs.at("state"), "OPEN");
    EXPECT_EQ(pairs.at("lines"), "1");
    EXPECT_EQ(pairs.at("objects"), "1:3");  // the restored lathe and the two made here
    EXPECT_EQ(pairs.at("clients"), "1");
    EXPECT_EQ(pairs.at("timers"), "0");
    EXPECT_EQ(pairs.at("requests"), "9");  // the eight before and this one
    const size_t sent = std::strlen(
        "create machine_press.xml\r\nwatch\r\ngets old1 Name\r\ngeti old1 Power\r\n"
        "getf old1 Rate\r\ngeti old1 State\r\ncreate machine_press.xml\r\n"
        "create machine_lathe.xml\r\ninfo\r\n");
    EXPECT_EQ(pairs.at("bytes_in"), std::to_string(sent));
    EXPECT_NE(pairs.at("bytes_out"), "0");
    EXPECT_EQ(pairs.at("writer_dropped"), "0");
    EXPECT_EQ(Ask(client, "create machine_press.xml press1"), "ERR create failed: name in use");
    EXPECT_EQ(Ask(client, "geti nobody Power"), "ERR geti no such object");
    EXPECT_EQ(Ask(client, "geti press1 Nothing"), "ERR geti no such attribute");
    EXPECT_EQ(Ask(client, "setf press1 Power 1.5"), "ERR setf failed: not a float attribute");
    EXPECT_EQ(Ask(client, "lineid press1"), "OK 1");
    EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_1");
    // The manager echoes custom messages back.
    EXPECT_EQ(Ask(client, "custom 9 two words"), "OK");
    EXPECT_EQ(client.ReadLine(), "EVENT custom 9 two words");
    EXPECT_EQ(Ask(client, "save lathe1 done"), "OK");
    EXPECT_TRUE(peers.WaitForOutput("SaveObject_Request uid=lathe1 val={\"ID\":\"lathe1\""))
        << peers.Output();
    EXPECT_TRUE(peers.WaitForOutput("logic_val=done")) << peers.Output();

    EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_2");
    // Values set later reach the cache file on a tick.
    EXPECT_EQ(Ask(client, "seti press1 Power 80"), "OK");
    EXPECT_EQ(Ask(client, "setf press1 Rate 2.25"), "OK");
    EXPECT_EQ(Ask(client, "sets press1 Name Big press"), "OK");
    ASSERT_TRUE(WaitFor([&] {
      std::string text;
      return ReadFile(run.File("cache_obj/1/press1"), &text) &&
             text.find("\"Name\":\"Big press\",\"Power\":80,\"Rate\":2.25,") != std::string::npos;
    }));
    ASSERT_FALSE(FileExists(run.File("cache_obj/1/lathe1")));
    // A crash: SIGKILL leaves no crash dump behind.
    server.Signal(SIGKILL);
    ASSERT_EQ(server.WaitExit(), 128 + SIGKILL);
  }

  ServerProcess server;
  const int port = testing_support::StartOnFreePort(&server, run, ini);
  ASSERT_GT(port, 0) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "watch"), "OK");
  // The restored objects (press1 and old1, in the directory's order), then
  // the line.
  std::vector<std::string> restored;
  for (std::string line = client.ReadLine(seconds(20)); line != "EVENT line 1";
       line = client.ReadLine(seconds(20))) {
    ASSERT_EQ(line.rfind("EVENT restored 1 ", 0), 0u) << line << "\n" << server.Output();
    restored.push_back(line.substr(17));
  }
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"old1", "press1"}));
  EXPECT_EQ(Ask(client, "gets press1 Name"), "OK Big press");
  EXPECT_EQ(Ask(client, "geti press1 Power"), "OK 80");
  EXPECT_EQ(Ask(client, "getf press1 Rate"), "OK 2.25");
  EXPECT_EQ(Ask(client, "lineid press1"), "OK 1");
  EXPECT_EQ(Ask(client, "lineid lathe1"), "OK -1");
  // Ids drawn before the crash never come again: the count goes on past the
  // mark the file recorded.
  EXPECT_EQ(Ask(client, "order ORD 1"), "OK ORD_1_1001");

  // An orderly stop right after a change loses nothing and records the exact
  // counters.
  ASSERT_TRUE(WaitFor([&] { return server.Output().find("state =OPEN") != std::string::npos; }));
  EXPECT_EQ(Ask(client, "seti press1 Power 90"), "OK");
  EXPECT_EQ(Ask(client, "setf press1 Rate -0.5"), "OK");
  EXPECT_EQ(Ask(client, "sets press1 Name Last"), "OK");
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1) << server.Output();
  std::string text;
  ASSERT_TRUE(ReadFile(run.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, "{\"Order\":[{\"index\":1001,\"line_id\":1,\"prefix\":\"ORD\"}]}\n");

  ServerProcess last;
  ASSERT_TRUE(last.Start(run.exe(), run.path()));
  ASSERT_TRUE(last.WaitForOutput("server started successfully")) << last.Output();
  LineClient again;
  ASSERT_TRUE(again.Connect(port));
  ASSERT_EQ(Ask(again, "watch"), "OK");
  ASSERT_TRUE(ReadUntil(again, "EVENT line 1", seconds(20))) << last.Output();
  EXPECT_EQ(Ask(again, "gets press1 Name"), "OK Last");
  EXPECT_EQ(Ask(again, "geti press1 Power"), "OK 90");
  EXPECT_EQ(Ask(again, "getf press1 Rate"), "OK -0.5");
  EXPECT_EQ(Ask(again, "order ORD 1"), "OK ORD_1_1002");
}

}  // namespace
