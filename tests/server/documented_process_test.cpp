// The built server does what docs/configuration.md and docs/console.md say
// where the two used to disagree: the ports and the registration service of
// workshop.ini, how often the registration link is tried, and the replies of
// create, lineid, http and info.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/logic_core/peer_sockets.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using std::chrono::milliseconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

const char kReady[] = "workshop server started successfully";
const char kFailed[] = "workshop server started failed";

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A port missing from workshop.ini fails the start with a line naming it; the
// registration service is wanted whole (address and port) or not at all.
TEST(DocumentedConfiguration, MissingPortsFailTheStartAndNameTheKey) {
  const std::string outer = "[outer]\naddr = 127.0.0.1\nport = 7100\n";
  struct {
    const char* what;
    std::string ini;
    std::string error;
  } cases[] = {
      {"no [outer] port", "[outer]\naddr = 127.0.0.1\n",
       "ERROR, (CWorkshop::Init) port missing, key:[outer] port"},
      {"no [outer] section", "", "ERROR, (CWorkshop::Init) port missing, key:[outer] port"},
      {"registration address without port", outer + "[registration service]\naddr = 127.0.0.1\n",
       "ERROR, (CWorkshop::Init) port missing, key:[registration service] port"},
      {"registration port without address", outer + "[registration service]\nport = 7200\n",
       "ERROR, (CWorkshop::Init) addr missing, key:[registration service] addr, value:"},
      {"registration address too short",
       outer + "[registration service]\naddr = abcd\nport = 7200\n",
       "ERROR, (CWorkshop::Init) addr missing, key:[registration service] addr, value:abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir run(testing_support::BinDir() + "/event_logic.so");
    testing_support::WriteMinimalResources(run);
    run.Write("workshop.ini", c.ini + "[resource]\npath = res\n");
    ServerProcess server;
    ASSERT_TRUE(server.Start(run.exe(), run.path()));
    EXPECT_EQ(server.WaitExit(), 2) << server.Output();
    EXPECT_NE(server.Output().find(c.error), std::string::npos) << server.Output();
    EXPECT_NE(server.Output().find(kFailed), std::string::npos) << server.Output();
  }
}

// Without a registration service the server says so once and then tries
// nothing; with one that refuses, it tries from the sixth tick on, each
// time after a longer wait (1 s, 2 s, 4 s, ... up to 30 s).
TEST(DocumentedConfiguration, RegistrationRetriedWithGrowingWaitsOrNeverWhenNoneIsConfigured) {
  RunDir alone(testing_support::BinDir() + "/event_logic.so");
  testing_support::WriteMinimalResources(alone);
  ServerProcess alone_server;
  ASSERT_GT(testing_support::StartOnFreePort(&alone_server, alone,
                                             [](int port) {
                                               return "[outer]\naddr = 127.0.0.1\nport = " +
                                                      std::to_string(port) +
                                                      "\n[resource]\npath = res\n";
                                             }),
            0)
      << alone_server.Output();

  int refused_port = 0;
  const testing_support::ScopedFd refused(testing_support::BindLoopback(&refused_port));
  ASSERT_GE(refused.get(), 0);
  RunDir run(testing_support::BinDir() + "/event_logic.so");
  testing_support::WriteMinimalResources(run);
  ServerProcess server;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_GT(testing_support::StartOnFreePort(
                &server, run,
                [&](int port) {
                  return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
                         "\n[registration service]\naddr = "
                         "127.0.0.1\nport = " +
                         std::to_string(refused_port) + "\n[resource]\npath = res\n";
                }),
            0)
      << server.Output();
  // Attempts at the 6th, 7th and 9th tick (then the 13th): three within
  // 13 s from the start leaves a slow machine several seconds; every sixth
  // tick would need 18 s.
  const std::string attempt =
      "server connected failed, addr: 127.0.0.1:" + std::to_string(refused_port);
  const bool three = testing_support::WaitFor([&] { return Count(server.Output(), attempt) >= 3; },
                                              milliseconds(13000));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(three) << server.Output();
  EXPECT_GE(took, std::chrono::seconds(5)) << "the first attempt comes at the sixth tick";
  EXPECT_EQ(Count(server.Output(), "connect reg failed"), 0u) << server.Output();

  // The lone server has run as many ticks by now.
  const std::string out = alone_server.Output();
  EXPECT_EQ(Count(out, "INFO, (CWorkshop::Start) no registration service configured"), 1u) << out;
  EXPECT_EQ(Count(out, "connect reg"), 0u) << out;
  EXPECT_EQ(Count(out, "server connected"), 0u) << out;
  EXPECT_EQ(Count(out, "ERROR"), 0u) << out;
}

// A whole local workshop with two lines (1 and 2, the latter loaded last).
class DocumentedConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartPeers(&peers_, peers_dir_.path(),
                                            {"--reg-port", "0", "--manager-port", "0", "--line",
                                             "1", "line1.xml", "--line", "2", "line1.xml"}))
        << peers_.Output();
    const int reg_port = testing_support::ListeningPort(peers_.Output(), "registration");
    ASSERT_GT(reg_port, 0) << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
    port_ = testing_support::StartOnFreePort(&server_, run_, [reg_port](int port) {
      return testing_support::SampleIni(port, reg_port);
    });
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
  }

  void AwaitLines() {
    ASSERT_TRUE(server_.WaitForOutput("state =OPEN", milliseconds(20000))) << server_.Output();
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  LineClient client_;
  int port_ = 0;
};

TEST_F(DocumentedConsole, LineIdCreateAndInfoAnswerAsDocumented) {
  // The links start at the sixth tick: no line yet.
  EXPECT_EQ(client_.Ask("lineid press1"), "ERR lineid no line loaded");
  EXPECT_EQ(client_.Ask("create machine_press.xml"), "ERR create failed: no line loaded");
  ASSERT_NO_FATAL_FAILURE(AwaitLines());

  struct {
    const char* request;
    const char* reply;
  } steps[] = {
      {"lineid press1", "OK -1"},
      {"create machine_press.xml", "OK"},
      // The configuration's ID is in use, as a name given would be.
      {"create machine_press.xml", "ERR create failed: name in use"},
      {"create machine_press.xml press1", "ERR create failed: name in use"},
      {"create machine_lathe.xml press1", "ERR create failed: name in use"},
      {"create machine_press.xml press2", "OK"},
      {"create nosuch.xml", "ERR create failed: no such configuration"},
      {"lineid press1", "OK 2"},
  };
  for (const auto& s : steps) EXPECT_EQ(client_.Ask(s.request), s.reply) << s.request;

  const std::string before = client_.Ask("info");
  // press1 and press2 were made on line 2, the line loaded last.
  EXPECT_EQ(testing_support::InfoPairs(before)["objects"], "1:0,2:2") << before;
  EXPECT_EQ(client_.Ask("setlineid press1 1"), "OK");
  EXPECT_EQ(client_.Ask("lineid press1"), "OK 1");
  const std::string after = client_.Ask("info");
  EXPECT_EQ(testing_support::InfoPairs(after)["objects"], "1:1,2:1") << after;
}

// `http` answers OK at once and its outcome follows as EVENT http: 1 only for
// an answer of status 200; a URL that is not http or https is refused with
// its reason and no event.
TEST(DocumentedHttp, OkOnlyForStatus200) {
  RunDir run(testing_support::BinDir() + "/event_logic.so");
  ServerProcess server;
  const int port = testing_support::StartMinimalServer(&server, run);
  ASSERT_GT(port, 0) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(client.Ask("watch"), "OK");

  HttpServer http;
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  int refused_port = 0;
  const testing_support::ScopedFd refused(testing_support::BindLoopback(&refused_port));
  ASSERT_GE(refused.get(), 0);
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused_port) + "/";
  struct {
    std::string request;
    std::string event;
    std::string reply;
  } cases[] = {
      {"http " + base + "/ok", "EVENT http get 1 " + base + "/ok hello\\r\\nworld", "OK"},
      {"http " + base + "/echo a=1", "EVENT http post 1 " + base + "/echo a=1", "OK"},
      {"http " + base + "/missing", "EVENT http get 0 " + base + "/missing ", "OK"},
      {"http " + base + "/missing x=1", "EVENT http post 0 " + base + "/missing ", "OK"},
      {"http " + refused_url, "EVENT http get 0 " + refused_url + " ", "OK"},
      {"http file:///etc/hostname", "", "ERR http failed: not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.Send(c.request + "\r\n"));
    EXPECT_EQ(client.ReadLine(), c.reply);
    if (!c.event.empty()) {
      EXPECT_EQ(client.ReadLine(), c.event);
    }
  }
}

}  // namespace
