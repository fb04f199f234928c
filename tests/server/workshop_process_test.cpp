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

// Lays out a complete run directory and starts the server in it on a free
// port; the port once the success banner is out, else 0.
int StartConfigured(const RunDir& run, ServerProcess* server) {
  WriteResources(run);
  return testing_support::StartOnFreePort(
      server, run, [](int port) { return Ini(port, true); },
      "workshop server started successfully \r\n");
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

TEST(WorkshopProcess, MissingConfigurationFailsTheStartWithExitCodeTwo) {
  RunDir run(TEST_LOGIC_PATH);
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  ASSERT_EQ(server.WaitExit(), 2) << server.Output();
  const std::string out = server.Output();
  // It names the file it looked for.
  EXPECT_NE(out.find("ERROR, (CWorkshop::Init) read config failed, file:" +
                     run.File("workshop.ini") + " workshop.cpp:"),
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
  ASSERT_EQ(server.WaitExit(), 2) << server.Output();
  const std::string out = server.Output();
  EXPECT_NE(out.find("ERROR, (CWorkshop::Init) can not found resource path"), std::string::npos);
  EXPECT_NE(out.find("ERROR, (CWorkshop::InitLogicClass) can not find resouce path"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("server started failed"), std::string::npos);
}

// A port that is not one fails the start instead of listening on a port
// the system picks.
TEST(WorkshopProcess, APortThatIsNotOneFailsTheStart) {
  RunDir run(TEST_LOGIC_PATH);
  WriteResources(run);
  run.Write("workshop.ini",
            "[outer]\naddr = 127.0.0.1\nport = 80a\n[main]\nWorkshopID = 3\n"
            "[resource]\npath = res\n");
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  ASSERT_EQ(server.WaitExit(), 2) << server.Output();
  EXPECT_NE(server.Output().find("ERROR, (CWorkshop::Init) port is not a number in 1..65535, "
                                 "key:[outer] port, value:80a "),
            std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Output().find("===========start server"), std::string::npos);
}

// Counting again from 1 would hand out order ids a second time.
TEST(WorkshopProcess, ACorruptOrderFileRefusesTheStart) {
  RunDir run(TEST_LOGIC_PATH);
  run.Write("workshop.ini", Ini(testing_support::FreeLoopbackPort(), true));
  WriteResources(run);
  run.Write("order_id/Order.file", "{\"Order\":[{\"index\":41,\"line_");
  ServerProcess server;
  ASSERT_TRUE(server.Start(run.exe(), run.path()));
  ASSERT_EQ(server.WaitExit(), 2) << server.Output();
  const std::string out = server.Output();
  EXPECT_NE(out.find("ERROR, (COrderId::Init) order file is not valid, "
                     "file:./order_id/Order.file "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" workshop server started failed \r\n"), std::string::npos) << out;
  std::string text;
  ASSERT_TRUE(ReadFile(run.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, "{\"Order\":[{\"index\":41,\"line_");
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
  ServerProcess server;
  const int port = StartConfigured(run, &server);
  ASSERT_GT(port, 0) << server.Output();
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
  ASSERT_GT(StartConfigured(run, &server), 0) << server.Output();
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

// The dumps "[workshop]DUMP<time>.dmp" in the run directory.
std::vector<std::string> Dumps(const RunDir& run) {
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(run.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("[workshop]DUMP", 0) == 0 && name.size() == 35 &&
        name.compare(name.size() - 4, 4, ".dmp") == 0) {
      dumps.push_back(name);
    }
  }
  return dumps;
}

// A sanitizer build writes no dump: its own reports stand in for one.
#ifdef WORKSHOP_SANITIZED
constexpr size_t kDumpsPerStop = 0;
#else
constexpr size_t kDumpsPerStop = 1;
#endif

// A termination signal stops the server in order: one INFO line naming the
// signal, one dump named on the console and in the log, exit code 1.
TEST(WorkshopProcess, TerminationStopsInOrderWithOneDump) {
  for (int signo : {SIGTERM, SIGINT}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    RunDir run(TEST_LOGIC_PATH);
    ServerProcess server;
    ASSERT_GT(StartConfigured(run, &server), 0) << server.Output();
    server.Signal(signo);
    EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1) << server.Output();
    const std::string out = server.Output();
    const std::string received = "INFO, (COrderlyStop::Stop) stop signal received:" + name;
    EXPECT_NE(out.find(received), std::string::npos) << out;
    const std::vector<std::string> dumps = Dumps(run);
    ASSERT_EQ(dumps.size(), kDumpsPerStop);
    const std::string dump_line = dumps.empty()
                                      ? "ERROR, (COrderlyStop::Stop) dump not written:"
                                      : "INFO, (COrderlyStop::Stop) dump written:" + dumps[0];
    EXPECT_NE(out.find(dump_line), std::string::npos) << out;
    const std::string log = AllLogFiles(run);
    EXPECT_NE(log.find(received), std::string::npos) << log;
    EXPECT_NE(log.find(dump_line), std::string::npos) << log;
  }
}

// A second signal while the stop runs ends it at once; either way the
// process leaves one dump and exit code 1.
TEST(WorkshopProcess, ASecondSignalEndsTheStopWithOneDump) {
  RunDir run(TEST_LOGIC_PATH);
  ServerProcess server;
  ASSERT_GT(StartConfigured(run, &server), 0) << server.Output();
  server.Signal(SIGTERM);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1) << server.Output();
  EXPECT_EQ(Dumps(run).size(), kDumpsPerStop);
}

}  // namespace
