// The Debian package's maintainer scripts, run as dpkg runs them for an
// installation into another root (DPKG_ROOT), with the commands that would
// change the machine (user, owner, service manager) replaced by stubs that
// record their calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

struct ScriptRun {
  int code = -1;
  std::string out;
  std::string calls;
};

// Runs packaging/debian/<script> <args> under `root`.
ScriptRun RunScript(const TempDir& dir, const std::string& script, const std::string& args) {
  for (const char* stub : {"getent", "adduser", "deluser", "chown", "systemctl"}) {
    // getent finds no user: the first installation.
    dir.Write(std::string("stubs/") + stub,
              std::string("#!/bin/sh\necho \"") + stub + " $*\" >> '" + dir.File("calls") + "'\n" +
                  (std::string(stub) == "getent" ? "exit 2\n" : "exit 0\n"));
    fs::permissions(dir.File(std::string("stubs/") + stub), fs::perms::owner_all);
  }
  const std::string command = "env DPKG_ROOT='" + dir.File("root") + "' PATH='" +
                              dir.File("stubs") + ":/usr/bin:/bin' sh '" PACKAGING_DIR "/debian/" +
                              script + "' " + args + " >'" + dir.File("out") + "' 2>&1";
  ScriptRun run;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  ReadFile(dir.File("out"), &run.out);
  ReadFile(dir.File("calls"), &run.calls);
  return run;
}

// Without systemd the run directory is still made, with its owner and mode,
// and one line says what was left undone.
TEST(PackageScripts, PostinstWithoutSystemd) {
  TempDir dir;
  fs::create_directories(dir.File("root"));
  const ScriptRun run = RunScript(dir, "postinst", "configure");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("systemd is not running"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;  // one line
  const std::string state = dir.File("root/var/lib/workshop");
  EXPECT_NE(run.calls.find("adduser --system --group --home /var/lib/workshop"), std::string::npos)
      << run.calls;
  EXPECT_NE(run.calls.find("chown workshop:workshop " + state + "\n"), std::string::npos)
      << run.calls;
  EXPECT_EQ(run.calls.find("systemctl"), std::string::npos) << run.calls;
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(PackageScripts, PostinstWithSystemdStartsTheService) {
  TempDir dir;
  fs::create_directories(dir.File("root/run/systemd/system"));
  const ScriptRun run = RunScript(dir, "postinst", "configure");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.calls.find("systemctl enable workshop.service\n"), std::string::npos) << run.calls;
  EXPECT_NE(run.calls.find("systemctl restart workshop.service\n"), std::string::npos) << run.calls;
  EXPECT_TRUE(fs::is_directory(dir.File("root/var/lib/workshop")));
}

// A purge removes the run directory of the root it is given, no other.
TEST(PackageScripts, PurgeRemovesTheRunDirectory) {
  TempDir dir;
  dir.Write("root/var/lib/workshop/log/x.log", "x");
  dir.Write("root/etc/workshop/users", "alice admin $argon2id$x\n");
  const ScriptRun run = RunScript(dir, "postrm", "purge");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(dir.File("root/var/lib/workshop")));
  EXPECT_FALSE(fs::exists(dir.File("root/etc/workshop/users")));
}

// The console's users file is made empty, root:workshop 0640, so accounts
// appended to it are never readable by others; one already there is kept.
TEST(PackageScripts, PostinstMakesTheUsersFileForTheServiceOnly) {
  TempDir dir;
  fs::create_directories(dir.File("root/etc/workshop"));
  const std::string users = dir.File("root/etc/workshop/users");
  ScriptRun run = RunScript(dir, "postinst", "configure");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.calls.find("chown root:workshop " + users + "\n"), std::string::npos) << run.calls;
  struct stat st;
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);

  testing_support::WriteFile(users, "alice admin $argon2id$x\n");
  run = RunScript(dir, "postinst", "configure");
  EXPECT_EQ(run.code, 0) << run.out;
  std::string text;
  ASSERT_TRUE(ReadFile(users, &text));
  EXPECT_EQ(text, "alice admin $argon2id$x\n");
}

}  // namespace
