// A whole local workshop: the built server with the console module and the
// sample resources, workshop-peers as registration service and manager. Each
// case starts its own peers and server in a run directory of its own, on
// real one-second ticks (the links start at the sixth), so a case takes one
// to three starts of about seven seconds each.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FileExists;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WaitFor;

// A cache file as servers before wrote it, once, at creation.
constexpr const char* kOldLathe =
    "{\"ENGINE_CONFIG\":\"machine_lathe.xml\",\"ENGINE_SCRIPT\":\"Machine\","
    "\"ID\":\"old1\",\"Name\":\"Old lathe\",\"Power\":33,\"Rate\":4.25,"
    "\"RunSeconds\":12345678901,\"State\":2}\n";

// One run of the server with its console client, and what that client sent.
struct Session {
  ServerProcess server;
  LineClient client;
  int requests = 0;
  size_t bytes_sent = 0;
  // The names of the `EVENT restored` lines before `EVENT line 1`, sorted.
  std::vector<std::string> restored;

  // Sends one request and gives the next line that arrives.
  std::string Ask(const std::string& request) {
    ++requests;
    bytes_sent += request.size() + 2;
    return client.Ask(request);
  }
};

class ConsolePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartSamplePeers(&peers_, peers_dir_.path(), &reg_port_))
        << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
    run_.Write("cache_obj/1/old1", kOldLathe);
  }

  // Starts the server on a free port and connects the session's client.
  void Launch(Session* s) {
    const int port = testing_support::StartSampleServer(&s->server, run_, reg_port_, main_keys_);
    ASSERT_GT(port, 0) << s->server.Output();
    ASSERT_TRUE(s->client.Connect(port));
  }

  // Watches until the manager's line 1 is loaded, noting the objects restored
  // before it, and until the server is OPEN.
  void AwaitLine(Session* s) {
    ASSERT_EQ(s->Ask("watch"), "OK");
    ASSERT_NO_FATAL_FAILURE(testing_support::AwaitLineOne(&s->client, &s->server, &s->restored));
  }

  void Boot(Session* s) {
    ASSERT_NO_FATAL_FAILURE(Launch(s));
    ASSERT_NO_FATAL_FAILURE(AwaitLine(s));
  }

  // SIGKILL: no orderly stop, nothing written on the way out.
  static void Crash(Session* s) {
    s->server.Signal(SIGKILL);
    ASSERT_EQ(s->server.WaitExit(), 128 + SIGKILL);
  }

  static void OrderlyStop(Session* s) {
    s->server.Signal(SIGTERM);
    ASSERT_EQ(s->server.WaitExit(milliseconds(30000)), 1) << s->server.Output();
  }

  // Waits until the run's file `name` holds `text`.
  bool FileHolds(const std::string& name, const std::string& text) const {
    return WaitFor(
        [&] {
          std::string content;
          return ReadFile(run_.File(name), &content) && content.find(text) != std::string::npos;
        },
        milliseconds(10000));
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  // Lines added to the [main] section of the next launch's INI file.
  std::string main_keys_;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
};

TEST_F(ConsolePeers, ObjectsAreMadeOnceTheLineIsLoaded) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  EXPECT_EQ(s.Ask("create machine_press.xml"), "ERR create failed: no line loaded");
  ASSERT_NO_FATAL_FAILURE(AwaitLine(&s));
  EXPECT_EQ(s.Ask("create machine_press.xml"), "OK");
  EXPECT_EQ(s.Ask("create machine_lathe.xml"), "OK");
  EXPECT_EQ(s.Ask("lineid press1"), "OK 1");
  EXPECT_EQ(s.Ask("lineid lathe1"), "OK 1");
  // Made while OPEN: each gets its cache file at once, under its line.
  EXPECT_TRUE(FileHolds("cache_obj/1/press1", "\"ID\":\"press1\""));
  EXPECT_TRUE(FileHolds("cache_obj/1/lathe1", "\"ID\":\"lathe1\""));
}

TEST_F(ConsolePeers, CacheFileOfAnEarlierServerIsRestored) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, std::vector<std::string>{"old1"});
  EXPECT_EQ(s.Ask("gets old1 Name"), "OK Old lathe");
  EXPECT_EQ(s.Ask("geti old1 Power"), "OK 33");
  EXPECT_EQ(s.Ask("getf old1 Rate"), "OK 4.25");
  EXPECT_EQ(s.Ask("geti old1 State"), "OK 2");
  EXPECT_EQ(s.Ask("lineid old1"), "OK 1");
}

TEST_F(ConsolePeers, InfoGivesTheServersFigures) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Launch(&s));
  // A refused request counts as well.
  EXPECT_EQ(s.Ask("create machine_press.xml"), "ERR create failed: no line loaded");
  ASSERT_NO_FATAL_FAILURE(AwaitLine(&s));
  EXPECT_EQ(s.Ask("create machine_press.xml"), "OK");
  EXPECT_EQ(s.Ask("create machine_lathe.xml"), "OK");
  const std::string info = s.Ask("info");
  std::map<std::string, std::string> pairs = testing_support::InfoPairs(info);
  EXPECT_EQ(info.rfind("OK uptime_ms=", 0), 0u) << info;
  EXPECT_EQ(pairs["state"], "OPEN") << info;
  EXPECT_EQ(pairs["lines"], "1") << info;
  EXPECT_EQ(pairs["objects"], "1:3") << info;  // the restored lathe and the two made here
  EXPECT_EQ(pairs["clients"], "1") << info;
  EXPECT_EQ(pairs["timers"], "0") << info;
  // Five requests: the refused create, watch, two creates and this info.
  EXPECT_EQ(pairs["requests"], std::to_string(s.requests)) << info;
  EXPECT_EQ(pairs["bytes_in"], std::to_string(s.bytes_sent)) << info;
  EXPECT_NE(pairs["bytes_out"], "0") << info;
  EXPECT_NE(pairs["bytes_out"], "") << info;
  EXPECT_EQ(pairs["writer_dropped"], "0") << info;
}

TEST_F(ConsolePeers, RefusalsSayWhy) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"create machine_press.xml press1", "ERR create failed: name in use"},
      {"geti nobody Power", "ERR geti no such object"},
      {"geti press1 Nothing", "ERR geti no such attribute"},
      {"setf press1 Power 1.5", "ERR setf failed: not a float attribute"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Ask(c.request), c.reply) << c.request;
}

TEST_F(ConsolePeers, ManagerEchoesCustomMessages) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.Ask("custom 9 two words"), "OK");
  EXPECT_EQ(s.client.ReadLine(), "EVENT custom 9 two words");
}

TEST_F(ConsolePeers, ChangesReachTheCacheAndSurviveACrash) {
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    EXPECT_EQ(s.Ask("seti press1 Power 80"), "OK");
    EXPECT_EQ(s.Ask("setf press1 Rate 2.25"), "OK");
    EXPECT_EQ(s.Ask("sets press1 Name Big press"), "OK");
    // Values set after the creation reach the file on a tick.
    ASSERT_TRUE(
        FileHolds("cache_obj/1/press1", "\"Name\":\"Big press\",\"Power\":80,\"Rate\":2.25,"));
    ASSERT_NO_FATAL_FAILURE(Crash(&s));
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, (std::vector<std::string>{"old1", "press1"}));
  EXPECT_EQ(s.Ask("gets press1 Name"), "OK Big press");
  EXPECT_EQ(s.Ask("geti press1 Power"), "OK 80");
  EXPECT_EQ(s.Ask("getf press1 Rate"), "OK 2.25");
  EXPECT_EQ(s.Ask("lineid press1"), "OK 1");
}

TEST_F(ConsolePeers, ObjectHandedToTheManagerDoesNotComeBack) {
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    ASSERT_EQ(s.Ask("create machine_lathe.xml"), "OK");
    ASSERT_TRUE(FileHolds("cache_obj/1/lathe1", "\"ID\":\"lathe1\""));
    EXPECT_EQ(s.Ask("save lathe1 done"), "OK");
    EXPECT_TRUE(peers_.WaitForOutput("SaveObject_Request uid=lathe1 val={\"ID\":\"lathe1\""))
        << peers_.Output();
    EXPECT_TRUE(peers_.WaitForOutput("logic_val=done")) << peers_.Output();
    // A change after the hand-over is not written back: once press1's change
    // is on disk, a tick has written whatever was due.
    EXPECT_EQ(s.Ask("seti lathe1 Power 70"), "OK");
    EXPECT_EQ(s.Ask("seti press1 Power 80"), "OK");
    ASSERT_TRUE(FileHolds("cache_obj/1/press1", "\"Power\":80,"));
    // The files follow the journal in passes: the removal reaches the file
    // in the same pass or the next.
    EXPECT_TRUE(
        WaitFor([&] { return !FileExists(run_.File("cache_obj/1/lathe1")); }, milliseconds(10000)));
    ASSERT_NO_FATAL_FAILURE(Crash(&s));
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, (std::vector<std::string>{"old1", "press1"}));
  EXPECT_EQ(s.Ask("lineid lathe1"), "OK -1");
  EXPECT_EQ(s.Ask("lineid press1"), "OK 1");
}

// A deleted object's cache file goes with it: it does not come back after a
// restart. [main] delete_keeps_cache = 1 keeps the file, and the object
// comes back from it.
TEST_F(ConsolePeers, DeletedObjectStaysDeletedUnlessTheOldRuleIsAsked) {
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    EXPECT_EQ(s.Ask("seti press1 Power 80"), "OK");
    ASSERT_TRUE(FileHolds("cache_obj/1/press1", "\"Power\":80,"));
    EXPECT_EQ(s.Ask("delete press1"), "OK");
    EXPECT_EQ(s.Ask("lineid press1"), "OK -1");
    EXPECT_EQ(s.Ask("geti press1 Power"), "ERR geti no such object");
    EXPECT_EQ(s.Ask("delete press1"), "ERR delete failed: no such object");
    const std::string info = s.Ask("info");
    EXPECT_EQ(testing_support::InfoPairs(info)["objects"], "1:1") << info;  // old1 alone
    // Acknowledged more than a second before the kill.
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_NO_FATAL_FAILURE(Crash(&s));
  }
  main_keys_ = "delete_keeps_cache = 1\n";
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    EXPECT_EQ(s.restored, (std::vector<std::string>{"old1"}));
    EXPECT_FALSE(FileExists(run_.File("cache_obj/1/press1")));
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    EXPECT_EQ(s.Ask("seti press1 Power 81"), "OK");
    ASSERT_TRUE(FileHolds("cache_obj/1/press1", "\"Power\":81,"));
    EXPECT_EQ(s.Ask("delete press1"), "OK");
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_NO_FATAL_FAILURE(Crash(&s));
  }
  EXPECT_TRUE(FileExists(run_.File("cache_obj/1/press1")));
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, (std::vector<std::string>{"old1", "press1"}));
  EXPECT_EQ(s.Ask("geti press1 Power"), "OK 81");
}

// The file records a mark ahead of the ids drawn; a crash resumes past the
// mark, an orderly stop records the exact counter.
TEST_F(ConsolePeers, OrderIdsNeverComeTwiceAcrossRestarts) {
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    EXPECT_EQ(s.Ask("order ORD 1"), "OK ORD_1_1");
    EXPECT_EQ(s.Ask("order ORD 1"), "OK ORD_1_2");
    ASSERT_NO_FATAL_FAILURE(Crash(&s));
  }
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    EXPECT_EQ(s.Ask("order ORD 1"), "OK ORD_1_1001");
    ASSERT_NO_FATAL_FAILURE(OrderlyStop(&s));
  }
  std::string text;
  ASSERT_TRUE(ReadFile(run_.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, "{\"Order\":[{\"index\":1001,\"line_id\":1,\"prefix\":\"ORD\"}]}\n");
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.Ask("order ORD 1"), "OK ORD_1_1002");
}

// An orderly stop right after a change loses nothing, for an object restored
// from its cache file as for one made in this run.
TEST_F(ConsolePeers, OrderlyStopKeepsTheLastChanges) {
  const char* const names[] = {"old1", "press1"};
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    for (const std::string name : names) {
      EXPECT_EQ(s.Ask("seti " + name + " Power 90"), "OK");
      EXPECT_EQ(s.Ask("setf " + name + " Rate -0.5"), "OK");
      EXPECT_EQ(s.Ask("sets " + name + " Name Last"), "OK");
    }
    ASSERT_NO_FATAL_FAILURE(OrderlyStop(&s));
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, (std::vector<std::string>{"old1", "press1"}));
  for (const std::string name : names) {
    EXPECT_EQ(s.Ask("gets " + name + " Name"), "OK Last") << name;
    EXPECT_EQ(s.Ask("geti " + name + " Power"), "OK 90") << name;
    EXPECT_EQ(s.Ask("getf " + name + " Rate"), "OK -0.5") << name;
  }
}

}  // namespace
