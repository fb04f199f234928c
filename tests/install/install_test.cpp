// The Debian package as a user gets it: built with cpack from this build,
// unpacked into a temporary root, its server started from there, the
// template logic module built against its headers and CMake package, and
// its systemd unit checked by systemd-analyze where that exists.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::ServerProcess;
using testing_support::TempDir;

// Runs a shell command (built from fixed texts and temporary paths) with its
// output in `log`; the exit code, or -1.
int Shell(const std::string& command, const std::string& log) {
  const int status = std::system((command + " >'" + log + "' 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
  std::string text;
  ReadFile(path, &text);
  return text;
}

// One package for the whole suite: cpack takes a while.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string log = dir_->File("cpack.log");
    if (Shell("'" CPACK_COMMAND "' -G DEB --config '" BUILD_DIR "/CPackConfig.cmake' -B '" +
                  dir_->File("pkg") + "'",
              log) != 0) {
      error_ = "cpack failed:\n" + Slurp(log);
      return;
    }
    for (const auto& entry : fs::directory_iterator(dir_->File("pkg"))) {
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
      if (entry.path().extension() == ".ddeb") ddeb_ = entry.path().string();
    }
    if (deb_.empty() ||
        Shell("dpkg-deb -x '" + deb_ + "' '" + Root() + "'", dir_->File("x.log")) != 0) {
      error_ = "no package to unpack:\n" + Slurp(log);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static std::string Root() { return dir_->File("root"); }

  // The unpacked server with clients on a free port, started in `run`.
  static void StartServer(ServerProcess* server, const TempDir& run, int* port) {
    *port = testing_support::FreeLoopbackPort();
    const std::string ini = Root() + "/etc/workshop/workshop.ini";
    // The client port is the first port after [outer].
    std::string text = Slurp(ini);
    const size_t key = text.find("\nport = ", text.find("[outer]"));
    const size_t value = key + std::strlen("\nport = ");
    if (key != std::string::npos) {
      text.replace(value, text.find('\n', value) - value, std::to_string(*port));
    }
    testing_support::WriteFile(ini, text);
    ASSERT_TRUE(server->Start(Root() + "/usr/bin/workshop", run.path()));
    ASSERT_TRUE(server->WaitForOutput("server started successfully")) << server->Output();
  }

  static TempDir* dir_;
  static std::string deb_;
  static std::string ddeb_;  // the debug symbols
  static std::string error_;
};

TempDir* InstalledPackage::dir_ = nullptr;
std::string InstalledPackage::deb_;
std::string InstalledPackage::ddeb_;
std::string InstalledPackage::error_;

TEST_F(InstalledPackage, DeclaresItsRunTimeDependenciesAndConfiguration) {
  const std::string log = dir_->File("fields.log");
  ASSERT_EQ(Shell("dpkg-deb -f '" + deb_ + "' Depends", log), 0);
  const std::string depends = Slurp(log);
  for (const char* library : {"adduser", "libevent-2.1", "libprotobuf", "libjsoncpp", "libcurl",
                              "libedit"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
  ASSERT_EQ(Shell("dpkg-deb -I '" + deb_ + "' conffiles", log), 0);
  EXPECT_NE(Slurp(log).find("/etc/workshop/workshop.ini\n"), std::string::npos) << Slurp(log);
  for (const char* path :
       {"/usr/lib/workshop/workshop", "/usr/lib/workshop/event_logic.so", "/usr/bin/workshop-peers",
        "/usr/bin/workshop-cli",
        "/usr/lib/workshop/web/index.html", "/usr/lib/workshop/web/dashboard.js",
        "/usr/lib/workshop/web/dashboard.css", "/usr/include/workshop/interface/i_logic_info.h",
        "/usr/lib/cmake/workshop/workshopConfig.cmake", "/usr/lib/systemd/system/workshop.service",
        "/usr/lib/sysusers.d/workshop.conf",
        "/usr/share/workshop/examples/resource/class_define.xml",
        "/usr/share/workshop/examples/python/logic.py", "/usr/share/doc/workshop/README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(Root() + path)) << path;
  }
  // The server finds its files beside its real executable: links to them.
  EXPECT_TRUE(fs::is_regular_file(Root() + "/usr/lib/workshop/workshop.ini"));
  EXPECT_TRUE(fs::is_regular_file(Root() + "/usr/lib/workshop/resource/class_define.xml"));
}

TEST_F(InstalledPackage, ServerRunsFromTheLinkInBin) {
  const std::string log = dir_->File("version.log");
  ASSERT_EQ(Shell("'" + Root() + "/usr/bin/workshop' --version", log), 0);
  EXPECT_EQ(Slurp(log).rfind("workshop " WORKSHOP_TEST_VERSION, 0), 0u) << Slurp(log);

  TempDir run;
  ServerProcess server;
  int port = 0;
  StartServer(&server, run, &port);
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("info\r\n"));
  const std::string info = client.ReadLine();
  EXPECT_EQ(info.rfind("OK uptime_ms=", 0), 0u) << info;
  // The packaged client talks to it.
  const std::string cli_log = dir_->File("cli.log");
  EXPECT_EQ(Shell("'" + Root() + "/usr/bin/workshop-cli' -p " + std::to_string(port) + " ping",
                  cli_log),
            0);
  EXPECT_EQ(Slurp(cli_log), "OK pong\n");
  // Working files go to the current directory, not beside the executable.
  EXPECT_TRUE(fs::is_directory(run.File("log")));
  EXPECT_FALSE(fs::exists(Root() + "/usr/lib/workshop/log"));
}

// The packaged server is stripped; with its -dbgsym package gdb shows file
// and line in a dump's backtrace.
TEST_F(InstalledPackage, DebugSymbolsPackageGivesFileAndLine) {
  ASSERT_FALSE(ddeb_.empty()) << "no workshop-dbgsym package beside " << deb_;
  EXPECT_NE(ddeb_.find("workshop-dbgsym_" WORKSHOP_TEST_VERSION), std::string::npos) << ddeb_;
  const std::string symbols = dir_->File("dbgsym");
  ASSERT_EQ(Shell("dpkg-deb -x '" + ddeb_ + "' '" + symbols + "'", dir_->File("dx.log")), 0);
  ASSERT_TRUE(fs::is_directory(symbols + "/usr/lib/debug/.build-id"));
#ifdef WORKSHOP_SANITIZED
  GTEST_SKIP() << "a sanitizer build writes no dumps";
#else
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  TempDir run;
  ServerProcess server;
  int port = 0;
  StartServer(&server, run, &port);
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForOutput("dump written:")) << server.Output();
  std::string dump;
  for (const auto& entry : fs::directory_iterator(run.path())) {
    if (entry.path().extension() == ".dmp") dump = entry.path().string();
  }
  ASSERT_FALSE(dump.empty());
  const std::string log = dir_->File("gdb.log");
  Shell(
      "timeout 120 gdb -nx -batch -iex 'set debuginfod enabled off' -iex "
      "'set debug-file-directory " +
          symbols + "/usr/lib/debug' -ex bt '" + Root() + "/usr/lib/workshop/workshop' '" + dump +
          "'",
      log);
  EXPECT_NE(Slurp(log).find("signal_actions.cpp:"), std::string::npos) << Slurp(log);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1);
#endif
}

TEST_F(InstalledPackage, TemplateModuleBuildsAgainstTheInstalledHeaders) {
  const std::string build = dir_->File("minimal");
  const std::string log = dir_->File("minimal.log");
  ASSERT_EQ(Shell("'" CMAKE_COMMAND "' -S '" + Root() +
                      "/usr/share/workshop/examples/logic/minimal' -B '" + build +
                      "' -DCMAKE_PREFIX_PATH='" + Root() +
                      "/usr' && '" CMAKE_COMMAND "' --build '" + build + "'",
                  log),
            0)
      << Slurp(log);
  // The module replaces the console in the unpacked root.
  fs::copy_file(build + "/event_logic.so", Root() + "/usr/lib/workshop/event_logic.so",
                fs::copy_options::overwrite_existing);

  TempDir run;
  ServerProcess server;
  int port = 0;
  StartServer(&server, run, &port);
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "hello, client 1 of 1");
  ASSERT_TRUE(client.Send("echo me\r\ninfo\r\n"));
  EXPECT_EQ(client.ReadLine(), "echo me");
  const std::string info = client.ReadLine();
  const std::string tail = " requests=2";
  ASSERT_GT(info.size(), std::strlen("uptime_ms=") + tail.size()) << info;
  EXPECT_EQ(info.rfind("uptime_ms=", 0), 0u) << info;
  EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << info;
  EXPECT_TRUE(server.WaitForOutput("minimal logic module started")) << server.Output();
}

// cmake --install with a prefix other than /usr: configuration under the
// prefix, links relative so the staged tree works where it lies, and an
// edited configuration kept by a second install.
TEST(CmakeInstall, AnyPrefixIntoAStagingRoot) {
  TempDir dir;
  const std::string stage = dir.File("stage");
  const std::string install = "DESTDIR='" + stage +
                              "' '" CMAKE_COMMAND "' --install '" BUILD_DIR
                              "' --prefix /opt/workshop";
  const std::string log = dir.File("install.log");
  ASSERT_EQ(Shell(install, log), 0) << Slurp(log);
  const std::string prefix = stage + "/opt/workshop";
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/workshop/workshop.ini"));
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/workshop/resource/class_define.xml"));
  EXPECT_EQ(fs::read_symlink(prefix + "/lib/workshop/workshop.ini"),
            "../../etc/workshop/workshop.ini");
  ASSERT_EQ(Shell("'" + prefix + "/bin/workshop' --version", log), 0) << Slurp(log);

  const std::string ini = prefix + "/etc/workshop/workshop.ini";
  testing_support::WriteFile(ini, Slurp(ini) + "# edited\n");
  ASSERT_EQ(Shell(install, log), 0) << Slurp(log);
  EXPECT_NE(Slurp(ini).find("# edited\n"), std::string::npos);
}

TEST_F(InstalledPackage, UnitFilePassesSystemdAnalyze) {
  const std::string log = dir_->File("analyze.log");
  if (Shell("command -v systemd-analyze", log) != 0) {
    GTEST_SKIP() << "systemd-analyze is not available: the unit file is not verified";
  }
  // verify insists that ExecStart exists: point it at the unpacked server.
  std::string unit = Slurp(Root() + "/usr/lib/systemd/system/workshop.service");
  const std::string exec = "\nExecStart=/usr/bin/workshop\n";
  const size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, exec.size(), "\nExecStart=" + Root() + "/usr/bin/workshop\n");
  TempDir units;
  testing_support::WriteFile(units.File("workshop.service"), unit);
  EXPECT_EQ(Shell("systemd-analyze verify '" + units.File("workshop.service") + "'", log), 0)
      << Slurp(log);
  EXPECT_EQ(Slurp(log), "");
}

}  // namespace
