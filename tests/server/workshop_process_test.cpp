// The built server run as a process in a run directory of its own, with a
// logic module that prints what it receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace {

using testing_support::FileExists;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;

const char kClassDefine[] =
    "<classes>\n"
    "  <class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/>\n"
    "</classes>\n";
const char kLineClass[] = "<object><property Name=\"ID\" DataType=\"string\"/></object>\n";

std::string Ini(int port, bool with_resource) {
  std::string ini = "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n";
  ini += "[main]\nWorkshopID = 3\n";
  if (with_resource) ini += "[resource]\npath = res\n";
  return ini;
}

void WriteResources(const RunDir& run) {
  run.Write("res/class_define.xml", kClassDefine);
  run.Write("res/line.xml", kLineClass);
}

// Lays out a complete run directory listening on `port` and starts the server
// in it; true once the success banner is out.
bool StartConfigured(const RunDir& run, int port, ServerProcess* server) {
  run.Write("workshop.ini", Ini(port, true));
  WriteResources(run);
  return server->Start(run.exe(), run.path()) &&
         server->WaitForOutput("workshop server started successfully \r\n");
}

std::string AllLogFiles(const RunDir& run) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(run.File("log"))) {
    std::string text;
    ReadFile(entry.path().string(), &text);
    all += text;
  }
  return all;
}

TEST(WorkshopProcess, MissingConfigurationFailsTheStartWithExitCodeZero) {
  RunDir run(TEST_LOGIC_PATH);
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  ASSERT_EQ(server.WaitExit(), 0) << server.Output();
  const std::string out = server.Output();
  EXPECT_NE(out.find("ERROR, (CWorkshop::Init) read config failed workshop.cpp:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" workshop server started failed \r\n"), std::string::npos) << out;
  EXPECT_TRUE(FileExists(run.File("log")));
  EXPECT_TRUE(FileExists(run.File("cache_obj")));
  EXPECT_TRUE(FileExists(run.File("order_id")));
  // The failed start's lines reach the day's log file too.
  EXPECT_NE(AllLogFiles(run).find("read config failed"), std::string::npos);
}

TEST(WorkshopProcess, ConfigurationWithoutResourceFailsAtTheClassDefinitions) {
  RunDir run(TEST_LOGIC_PATH);
  run.Write("workshop.ini", Ini(testing_support::FreeLoopbackPort(), false));
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  ASSERT_EQ(server.WaitExit(), 0) << server.Output();
  const std::string out = server.Output();
  EXPECT_NE(out.find("ERROR, (CWorkshop::Init) can not found resource path"), std::string::npos);
  EXPECT_NE(out.find("ERROR, (CWorkshop::InitLogicClass) can not find resouce path"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("server started failed"), std::string::npos);
}

TEST(WorkshopProcess, ModuleWithoutFactoryStopsTheProcess) {
  RunDir run(TEST_LOGIC_NOFACTORY_PATH);
  run.Write("workshop.ini", Ini(testing_support::FreeLoopbackPort(), true));
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  const int code = server.WaitExit();
  EXPECT_NE(code, 0);
  EXPECT_NE(server.Output().find("event_logic.so has no GetLogicEvent"), std::string::npos)
      << server.Output();
}

TEST(WorkshopProcess, MissingModuleStopsTheProcess) {
  RunDir run("");
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  EXPECT_NE(server.WaitExit(), 0);
  EXPECT_NE(server.Output().find("cannot load the logic module " + run.File("event_logic.so")),
            std::string::npos)
      << server.Output();
}

TEST(WorkshopProcess, ServesClientLinesToTheModule) {
  RunDir run(TEST_LOGIC_PATH);
  const int port = testing_support::FreeLoopbackPort();
  ServerProcess server;
  ASSERT_TRUE(StartConfigured(run, port, &server)) << server.Output();
  const std::string banner =
      "===========start server 127.0.0.1:" + std::to_string(port) + " ==============\r\n";
  EXPECT_NE(server.Output().find(banner), std::string::npos);
  EXPECT_NE(server.Output().find("[logic] start\n"), std::string::npos);

  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(server.WaitForOutput("[logic] accept 1 127.0.0.1 ")) << server.Output();
  EXPECT_NE(server.Output().find("INFO, (CWorkshop::on_accept) client accept: 127.0.0.1:"),
            std::string::npos);

  ASSERT_TRUE(client.Send("abc\r\nping\r\n"));
  ASSERT_TRUE(server.WaitForOutput("[logic] msg 1 4 nul=1 ping\n")) << server.Output();
  EXPECT_EQ(client.ReadLine(), "echo:ping");
  EXPECT_NE(server.Output().find("ERROR, (CWorkshop::ProcessMsg) error msg:1 "), std::string::npos);
  EXPECT_EQ(server.Output().find("[logic] msg 1 3"), std::string::npos);

  client.Close();
  ASSERT_TRUE(server.WaitForOutput("[logic] close 1 127.0.0.1 ")) << server.Output();
  EXPECT_NE(server.Output().find("INFO, (CWorkshop::on_close) client close: 127.0.0.1:"),
            std::string::npos);
}

// The module's half-second named timer runs on every tick of the server's
// one-second tick while the loop waits for events: each run reports about a
// second since the one before (the first, since the timer was added), never
// much less, and never about two, which a skipped tick would show.
TEST(WorkshopProcess, NamedTimersRunOnTheOneSecondTick) {
  RunDir run(TEST_LOGIC_PATH);
  ServerProcess server;
  ASSERT_TRUE(StartConfigured(run, testing_support::FreeLoopbackPort(), &server))
      << server.Output();
  ASSERT_TRUE(server.WaitForOutput("[logic] timer tick ", std::chrono::milliseconds(10000)));
  std::vector<long> elapsed;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        elapsed.clear();
        const std::string out = server.Output();
        const std::string mark = "[logic] timer tick ";
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
          elapsed.push_back(std::strtol(out.c_str() + at + mark.size(), nullptr, 10));
        }
        return elapsed.size() == 4;
      },
      std::chrono::milliseconds(15000)))
      << server.Output();
  for (size_t i = 0; i < elapsed.size(); ++i) {
    EXPECT_GE(elapsed[i], 900) << "run " << i;
    EXPECT_LT(elapsed[i], 1900) << "run " << i;
  }
}

#ifndef WORKSHOP_SANITIZED
// A termination signal leaves one dump of the running server and exit code 1.
TEST(WorkshopProcess, TerminationLeavesOneDump) {
  for (int signo : {SIGTERM, SIGINT}) {
    RunDir run(TEST_LOGIC_PATH);
    ServerProcess server;
    ASSERT_TRUE(StartConfigured(run, testing_support::FreeLoopbackPort(), &server))
        << server.Output();
    server.Signal(signo);
    EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1) << server.Output();
    int dumps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(run.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("[workshop]DUMP", 0) == 0 && name.size() == 35 &&
          name.compare(name.size() - 4, 4, ".dmp") == 0) {
        ++dumps;
      }
    }
    EXPECT_EQ(dumps, 1) << "signal " << signo;
  }
}
#endif

}  // namespace
