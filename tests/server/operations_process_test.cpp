// The built server as an operator runs it: the signals it acts on, the
// dumps it keeps, --config and --chdir, --check and the log level.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

constexpr auto kStopLimit = std::chrono::milliseconds(30000);
// Includes the trailing space and line end, so a wait for it matches only once the whole line has
// arrived.
const char kReady[] = "workshop server started successfully \r\n";

// The three resources form a chain: class_define.xml maps the class Line to line.xml, which
// declares its properties, and line1.xml configures an object of that class.
const char kClassDefine[] =
    "<classes>\n"
    "  <class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/>\n"
    "</classes>\n";
const char kLineClass[] =
    "<object>\n  <property Name=\"ID\" DataType=\"string\"/>\n"
    "  <property Name=\"Count\" DataType=\"int\" save=\"true\"/>\n</object>\n";
const char kObjectConfig[] =
    "<Object>\n  <Property ID=\"line1\" class=\"Line\" Count=\"3\"/>\n</Object>\n";

// `dir`: a TempDir or a RunDir.
template <typename Dir>
void WriteResources(const Dir& dir, const std::string& under) {
  // `under` has to end in the `res` that Ini names, next to the INI file: "res" beside
  // workshop.ini, "conf/res" beside conf/server.ini.
  dir.Write(under + "/class_define.xml", kClassDefine);
  dir.Write(under + "/line.xml", kLineClass);
  dir.Write(under + "/line1.xml", kObjectConfig);
}

// `main`: more lines of [main]; `extra`: more sections.
std::string Ini(int port, const std::string& main = "", const std::string& extra = "") {
  // `main` goes in while [main] is still the open section, so it holds bare key lines; `extra`
  // follows [resource] and has to begin with a section header of its own.
  return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
         "\n[main]\nWorkshopID = 3\n" + main + "[resource]\npath = res\n" + extra;
}

// Returns the port served, above 0 on success. The INI is handed over as a function because its
// port is known only once StartOnFreePort has picked one.
int Start(ServerProcess* server, const RunDir& run, const std::string& main = "",
          const std::string& extra = "") {
  return testing_support::StartOnFreePort(
      server, run, [&](int port) { return Ini(port, main, extra); }, kReady);
}

// Matches by prefix only, so a file such as "[workshop]DUMP20260101.dmp.keep" is listed as well.
// Directory order is unspecified; sorting makes the result comparable with a fixed list.
std::vector<std::string> Dumps(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("[workshop]DUMP", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the run directory, not its log directory, and gives "" when there is no log directory yet,
// so it can be polled. The files are joined in no set order: search the result, don't compare it.
std::string LogFiles(const std::string& dir) {
  std::string all;
  if (!fs::exists(dir + "/log")) return all;
  for (const auto& entry : fs::directory_iterator(dir + "/log")) {
    std::string text;
    ReadFile(entry.path().string(), &text);
    all += text;
  }
  return all;
}

// WNOHANG makes waitid return at once, with si_pid still 0 if the child has not exited. WNOWAIT
// leaves an exited child unreaped, so a later WaitExit can still collect its code.
bool Running(const ServerProcess& server) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Every signal of the table but the stops leaves the server running: SIGHUP
// reopens the log file (after a rotation that moved it), SIGUSR1 writes a
// dump, the unused ones are logged; then SIGQUIT stops it in order.
TEST(OperationsProcess, SignalsOfTheTable) {
  RunDir run(TEST_LOGIC_PATH);
  WriteResources(run, "res");
  ServerProcess server;
  const int port = Start(&server, run);
  ASSERT_GT(port, 0) << server.Output();

  // logrotate's move, then its signal.
  ASSERT_TRUE(testing_support::WaitFor([&] { return !fs::is_empty(run.File("log")); }));
  const fs::path log = fs::directory_iterator(run.File("log"))->path();
  // A rename does not disturb an open file: the server goes on writing to the moved one, so a file
  // under the old name can only come from the reopening.
  fs::rename(log, log.string() + ".1");
  server.Signal(SIGHUP);
  ASSERT_TRUE(
      server.WaitForOutput("INFO, (CSignalActions::Act) SIGHUP received, log file reopened"))
      << server.Output();
  ASSERT_TRUE(testing_support::WaitFor([&] { return FileExists(log.string()); }));
  std::string reopened;
  // The new file can exist before its first line is written, hence the polling of its content.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    return ReadFile(log.string(), &reopened) &&
           reopened.find("log file reopened") != std::string::npos;
  }));

  // The default action of each of these four would end the process. SIGPIPE and SIGXFSZ are
  // checked only through the server still running below.
  for (int signo : {SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ}) server.Signal(signo);
  EXPECT_TRUE(server.WaitForOutput("WARN, (CSignalActions::Act) signal ignored:SIGALRM"))
      << server.Output();
  // No wait here: SIGUSR2 was sent before SIGALRM, so its line is expected by the time SIGALRM's
  // has been seen.
  EXPECT_NE(server.Output().find("signal ignored:SIGUSR2"), std::string::npos);

  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForOutput("SIGUSR1 received, writing a dump")) << server.Output();
#ifndef WORKSHOP_SANITIZED
  // The dump itself is checked only in builds without WORKSHOP_SANITIZED; the line announcing it
  // is expected in both.
  ASSERT_TRUE(server.WaitForOutput("INFO, (CSignalActions::Act) dump written:[workshop]DUMP"))
      << server.Output();
  EXPECT_EQ(Dumps(run.path()).size(), 1u);
#endif
  EXPECT_TRUE(Running(server));
  // Still serving.
  testing_support::LineClient client;
  EXPECT_TRUE(client.Connect(port));

  server.Signal(SIGQUIT);
  // Exit code 1 is what an ordered stop gives in these tests; a process ended by the signal itself
  // would have no exit code.
  EXPECT_EQ(server.WaitExit(kStopLimit), 1) << server.Output();
  EXPECT_NE(server.Output().find("INFO, (COrderlyStop::Stop) stop signal received:SIGQUIT"),
            std::string::npos)
      << server.Output();
#ifndef WORKSHOP_SANITIZED
  // One dump from SIGUSR1 and one from the stop, which writes its own unless stop_dump = 0.
  EXPECT_EQ(Dumps(run.path()).size(), 2u);
#endif
}

// SIGINT and SIGTERM stop in order as before (each with its line), and a
// terminal's hang-up does not stop it.
TEST(OperationsProcess, StopSignalsStopInOrder) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    RunDir run(TEST_LOGIC_PATH);
    WriteResources(run, "res");
    ServerProcess server;
    ASSERT_GT(Start(&server, run), 0) << server.Output();
    server.Signal(SIGHUP);
    // Waiting for this line before the stop signal proves the hang-up was handled by a server that
    // kept running.
    ASSERT_TRUE(server.WaitForOutput("SIGHUP received")) << server.Output();
    server.Signal(signo);
    EXPECT_EQ(server.WaitExit(kStopLimit), 1) << server.Output();
    EXPECT_NE(server.Output().find(std::string("stop signal received:") +
                                   (signo == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << server.Output();
  }
}

// Old dumps beyond [main] dumps_kept go at the start and after each dump,
// one INFO line each; other files stay. stop_dump = 0 leaves out the stop's
// dump.
TEST(OperationsProcess, KeepsDumpsKeptAndStopDumpOff) {
  RunDir run(TEST_LOGIC_PATH);
  WriteResources(run, "res");
  std::vector<std::string> old;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "[workshop]DUMP2026010100000000" + std::to_string(i) + ".dmp";
    run.Write(name, "old");
    // Gives the files modification times a minute apart, file 0 the oldest, so that age by time
    // and age by name agree. Written in one go, they would otherwise have nearly equal times.
    const struct timespec times[2] = {{1767225600 + i * 60, 0}, {1767225600 + i * 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, run.File(name).c_str(), times, 0), 0);
    old.push_back(name);
  }
  // Starts like a dump but does not end in .dmp, so it must neither be removed nor count towards
  // dumps_kept.
  run.Write("[workshop]DUMP20260101.dmp.keep", "other");
  ServerProcess server;
  ASSERT_GT(Start(&server, run, "dumps_kept = 3\nstop_dump = 0\n"), 0) << server.Output();
  // Six dumps with three kept: files 0, 1 and 2 go. Their lines are looked for without a wait, as
  // the pruning belongs to the start and comes before the ready line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(server.Output().find("INFO, (CCrashReporter::PruneDumps) dump removed, dumps_kept:3, "
                                   "file:" +
                                   old[i]),
              std::string::npos)
        << server.Output();
  }
  // The .keep file sorts first because '.' comes before '0' after the common "20260101".
  EXPECT_EQ(Dumps(run.path()),
            (std::vector<std::string>{"[workshop]DUMP20260101.dmp.keep", old[3], old[4], old[5]}));

#ifndef WORKSHOP_SANITIZED
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForOutput("dump written:")) << server.Output();
  // The new dump makes four, so the oldest left, file 3, is removed. Its line is awaited before
  // listing the directory, since the pruning follows the writing.
  ASSERT_TRUE(server.WaitForOutput("file:" + old[3])) << server.Output();
  const std::vector<std::string> after = Dumps(run.path());
  // Three dumps (files 4 and 5 and the new one) plus the .keep file.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(std::count(after.begin(), after.end(), old[3]), 0);
#endif

  // Counted just before the stop, so the comparison below shows only what the stop adds.
  const size_t before_stop = Dumps(run.path()).size();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kStopLimit), 1) << server.Output();
  EXPECT_NE(server.Output().find("no dump written: [main] stop_dump = 0"), std::string::npos)
      << server.Output();
  EXPECT_EQ(Dumps(run.path()).size(), before_stop);
}

// One installation, two servers: each reads its own INI (its resource path
// relative to that file) and keeps its files in its own run directory.
TEST(OperationsProcess, TwoServersFromOneInstall) {
  // Supplies the executable for both servers; nothing may be written here, which the check for a
  // log directory at the end confirms.
  RunDir install(TEST_LOGIC_PATH);
  TempDir a, b;
  WriteResources(a, "conf/res");
  WriteResources(b, "conf/res");
  // The run directories are made beforehand because --chdir refuses one that does not exist.
  fs::create_directories(a.File("run"));
  fs::create_directories(b.File("run"));
  ServerProcess first, second;
  int ports[2] = {0, 0};
  ServerProcess* servers[2] = {&first, &second};
  const TempDir* dirs[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // A free port can be taken by another process before the server binds it, so up to five are
    // tried. ports[i] stays 0 until a server is ready, which both ends the loop and marks failure.
    for (int attempt = 0; attempt < 5 && ports[i] == 0; ++attempt) {
      const int port = testing_support::FreeLoopbackPort();
      // Rewritten for each attempt, as the port is part of the file. With --chdir applied first,
      // the relative path would be sought under run/conf instead.
      dirs[i]->Write("conf/server.ini", Ini(port));
      // A relative --config is taken from where the command was given.
      ASSERT_TRUE(
          servers[i]->Start(install.exe(), dirs[i]->path(),
                            {"--config", "conf/server.ini", "--chdir", dirs[i]->File("run")}));
      if (servers[i]->WaitForOutput(kReady)) {
        ports[i] = port;
      } else {
        // Collects the server that failed to start before the same ServerProcess is started again.
        servers[i]->WaitExit();
      }
    }
    ASSERT_NE(ports[i], 0) << servers[i]->Output();
  }
  for (int i = 0; i < 2; ++i) {
    testing_support::LineClient client;
    EXPECT_TRUE(client.Connect(ports[i]));
    // Reads the log file in the run directory rather than the console output, which would not show
    // where the server keeps its files.
    EXPECT_TRUE(testing_support::WaitFor(
        [&] { return LogFiles(dirs[i]->File("run")).find("client accept") != std::string::npos; }));
    EXPECT_TRUE(FileExists(dirs[i]->File("run/cache_obj")));
  }
  EXPECT_FALSE(FileExists(install.File("log")));
  for (ServerProcess* server : servers) {
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(kStopLimit), 1) << server->Output();
  }
}

// One "path size" entry for each file and directory below `dir`, so two listings differ when
// something is added, removed or resized. Directories get 0, since file_size is not meant for
// them.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(entry.path().string() + " " +
                    std::to_string(fs::is_directory(entry) ? 0 : fs::file_size(entry)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --check on a sound run directory says so and writes nothing.
TEST(OperationsProcess, CheckPassesASoundRunDirectory) {
  RunDir run(TEST_LOGIC_PATH);
  WriteResources(run, "res");
  run.Write("workshop.ini", Ini(7100, "dumps_kept = 4\n", "[log]\nlevel = info\n"));
  run.Write("order_id/Order.file",
            "{\"Order\":[{\"index\":41,\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
  // A cached object that fits: its ENGINE_CONFIG, line1, is found among the resources.
  run.Write("cache_obj/5/box", "{\"ENGINE_CONFIG\":\"line1\",\"Count\":4}\n");
  const std::vector<std::string> before = Listing(run.path());
  for (const char* flag : {"--check", "-t"}) {
    ServerProcess check;
    ASSERT_TRUE(check.Start(run.exe(), run.path(), {flag}));
    EXPECT_EQ(check.WaitExit(), 0) << check.Output();
    // The whole output is compared, so even one additional log line would fail the test.
    EXPECT_EQ(check.Output(), "configuration ok\n");
  }
  EXPECT_EQ(Listing(run.path()), before);
}

// --check on a broken one names every problem with its file and key or
// line, exits with 2 and writes nothing.
TEST(OperationsProcess, CheckNamesEveryProblem) {
  RunDir run("");  // no module
  WriteResources(run, "res");
  run.Write("res/line.xml",
            "<object>\n  <property Name=\"ID\" DataType=\"string\"/>\n  <property\n</object>\n");
  // Well-formed, but the Property has no ID attribute.
  run.Write("res/orphan.xml", "<Object>\n  <Property class=\"Line\"/>\n</Object>\n");
  // Each value breaks its key's rule in its own way: trailing letters, a number above 65535, a
  // word for a number, an unknown level, and a prefix longer than the 32 bits of an IPv4 address.
  run.Write(
      "workshop.ini",
      "[outer]\naddr = 127.0.0.1\nport = 80a\n[http]\nport = 70000\n"
      "[main]\ndumps_kept = many\nstop_dump = yes\n[log]\nlevel = loud\n[resource]\npath = res\n"
      "[console]\nusers = users\nconnect_allow = 10.0.0.0/33\n");
  run.Write("users", "bob root $argon2id$x\n");
  run.Write("order_id/Order.file", "{\"Order\":[{\"index\":41,\n\"line_");
  run.Write("cache_obj/5/box", "{\"ENGINE_CONFIG\":\"line1\",\n\"Count\":}\n");
  // Valid JSON whose fault lies only in the name it refers to.
  run.Write("cache_obj/5/crate", "{\"ENGINE_CONFIG\":\"no_such_config\"}\n");
  const std::vector<std::string> before = Listing(run.path());
  ServerProcess check;
  ASSERT_TRUE(check.Start(run.exe(), run.path(), {"--check"}));
  EXPECT_EQ(check.WaitExit(), 2) << check.Output();
  const std::string out = check.Output();
  const std::string ini = run.File("workshop.ini") + ": ";
  // Entries ending in a newline pin the message to its end; the others stop where details follow.
  // They are searched one by one, so their order in the output does not matter.
  const std::string expected[] = {
      run.File("event_logic.so") + ": cannot be loaded: ",
      ini + "port is not a number in 1..65535, key:[outer] port, value:80a\n",
      ini + "port is not a number in 1..65535, key:[http] port, value:70000\n",
      ini + "dumps_kept is not a number in 0..100000, key:[main] dumps_kept, value:many\n",
      ini + "stop_dump is not 0 or 1, key:[main] stop_dump, value:yes\n",
      ini + "level is not debug, info, warn or error, key:[log] level, value:loud\n",
      ini +
          "key:[console] connect_allow, not an address block with an optional port: "
          "10.0.0.0/33\n",
      run.File("users") + ": line 1 is not <name> <role> <hash>, skipped\n",
      "res/line.xml: line 4: ",
      "res/orphan.xml: config can not found id, config:orphan.xml\n",
      "./order_id/Order.file: Line 2, Column 1",
      "./cache_obj/5/box: Line 2, Column 9",
      "./cache_obj/5/crate: ENGINE_CONFIG names no configuration of the resource directory: "
      "no_such_config\n",
  };
  for (const std::string& text : expected)
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  EXPECT_NE(out.find("configuration has "), std::string::npos) << out;
  EXPECT_EQ(Listing(run.path()), before);
}

// [log] level leaves out the lines below it, in the file and on the
// console; a missing INI says where it looked.
TEST(OperationsProcess, LogLevelLeavesOutTheLinesBelowIt) {
  struct Case {
    const char* level;
    const char* absent;   // a level's prefix that must not appear
    const char* present;  // one that must
  };
  // At info the DEBUG lines must be missing, at warn the INFO lines. The ", (" belongs to a log
  // line's prefix and keeps other uses of the word from matching.
  const Case cases[] = {{"info", "DEBUG, (", "INFO, ("}, {"warn", "INFO, (", "WARN, ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    RunDir run(TEST_LOGIC_PATH);
    WriteResources(run, "res");
    ServerProcess server;
    // [log] is a section of its own, so it is passed as `extra`, not `main`.
    const int port = Start(&server, run, "", std::string("[log]\nlevel = ") + c.level + "\n");
    // Start waits for the ready line at both levels, so that line has to appear even when INFO
    // lines are left out.
    ASSERT_GT(port, 0) << server.Output();
    testing_support::LineClient client;  // an INFO and a DEBUG line
    ASSERT_TRUE(client.Connect(port));
    server.Signal(SIGUSR2);  // a WARN line
    ASSERT_TRUE(server.WaitForOutput("signal ignored:SIGUSR2")) << server.Output();
    server.Signal(SIGTERM);
    // Output and log file are read only after the exit, so the lines of the stop are covered too.
    EXPECT_EQ(server.WaitExit(kStopLimit), 1);
    const std::string out = server.Output();
    EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    EXPECT_NE(out.find(c.present), std::string::npos) << out;
    const std::string file = LogFiles(run.path());
    EXPECT_EQ(file.find(c.absent), std::string::npos) << file;
    EXPECT_NE(file.find(c.present), std::string::npos) << file;
  }
}

}  // namespace
