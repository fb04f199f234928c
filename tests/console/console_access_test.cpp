// The console's accounts in-process: the users file read through the
// server's info, the role each command needs, `auth` and its failures, and
// the protected mode of a listener beyond loopback. The program exports
// GetLogicInfo as the server executable does.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logic/console/console.h"
#include "tests/console/fake_core.h"
#include "tests/console/fake_info.h"
#include "tests/support/test_support.h"

namespace {

FakeInfo* g_info = nullptr;

}  // namespace

extern "C" ILogicInfo* GetLogicInfo(ILogicCore*) { return g_info; }

namespace {

using testing_support::TempDir;

// The lists an operator is promised, written out apart from the console's
// table, so a wrong role in the table shows.
const std::vector<std::string> kAnyone = {"ping", "help", "auth"};
const std::vector<std::string> kRead = {"info",     "geti",    "getf",  "gets",    "lineid",
                                        "hastimer", "respath", "watch", "unwatch", "sub",
                                        "unsub",    "list",    "attrs"};
const std::vector<std::string> kOperate = {"create",   "delete", "save",      "seti",
                                           "setf",     "sets",   "setlineid", "timer",
                                           "deltimer", "order",  "trace"};
const std::vector<std::string> kAdmin = {"connect", "disconnect", "http", "send", "custom"};

// A cheap hash for tests: the cost travels in the hash, so the console
// verifies it at that cost.
std::string CheapHash(const std::string& password, size_t memlimit = crypto_pwhash_MEMLIMIT_MIN) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                              memlimit),
            0);
  return out;
}

class ConsoleAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    g_info = &info_;
  }
  void TearDown() override { g_info = nullptr; }

  // A console over a users file with one account of each role, the
  // password of each its role's name reversed.
  void UseAccounts(size_t memlimit = crypto_pwhash_MEMLIMIT_MIN) {
    std::string text = "# name role hash\n\n";
    for (const char* role : {"read", "operate", "admin"}) {
      std::string password(role);
      std::reverse(password.begin(), password.end());
      text += std::string("u_") + role + " " + role + " " + CheapHash(password, memlimit) + "\n";
    }
    dir_.Write("users", text);
    // Readable by its group (the service's) is as installed: no warning.
    chmod(dir_.File("users").c_str(), 0640);
    // Relative, as the INI's other paths: from the INI's directory.
    info_.config["console users"] = "users";
    info_.config_dir = dir_.path() + "/";
  }

  std::string Ask(int conn_id, const std::string& line) {
    core_.sent.clear();
    console_.OnClientMsg(&core_, conn_id, line.c_str(), static_cast<int>(line.size()));
    const std::vector<std::string> replies = core_.SentTo(conn_id);
    return replies.size() == 1 ? replies[0] : "<" + std::to_string(replies.size()) + " replies>";
  }

  void Accept(int conn_id, const char* ip = "127.0.0.1") {
    console_.OnClientAccept(&core_, conn_id, ip, 5000 + conn_id);
  }

  TempDir dir_;
  FakeInfo info_;
  FakeCore core_;
  CConsole console_;
};

// Every command the console knows, against every role.
TEST_F(ConsoleAccess, RoleTable) {
  UseAccounts();
  std::map<std::string, int> needed;  // command -> lowest role, 0 for anyone
  const std::vector<std::string>* lists[] = {&kAnyone, &kRead, &kOperate, &kAdmin};
  for (int level = 0; level < 4; ++level) {
    for (const std::string& name : *lists[level]) needed[name] = level;
  }
  // The console knows exactly these commands.
  console_.OnStart(&core_);
  Accept(1);
  std::string help = Ask(1, "help");
  ASSERT_EQ(help.rfind("OK ", 0), 0u) << help;
  std::istringstream words(help.substr(3));
  std::set<std::string> known;
  for (std::string w; words >> w;) known.insert(w);
  std::set<std::string> listed;
  for (const auto& entry : needed) listed.insert(entry.first);
  EXPECT_EQ(known, listed);

  const char* users[] = {nullptr, "u_read daer", "u_operate etarepo", "u_admin nimda"};
  for (int role = 0; role < 4; ++role) {
    const int conn = 10 + role;
    Accept(conn);
    if (users[role] != nullptr) {
      ASSERT_EQ(Ask(conn, std::string("auth ") + users[role]), "OK");
    }
    for (const auto& entry : needed) {
      SCOPED_TRACE("role " + std::to_string(role) + ": " + entry.first);
      ConsoleRole required;
      ASSERT_TRUE(CConsole::RequiredRole(entry.first, &required));
      EXPECT_EQ(static_cast<int>(required), entry.second);
      // A word after the name makes most commands a usage error: enough to
      // tell refused from carried out, without running anything.
      const std::string reply = Ask(conn, entry.first + " x y z w v");
      const bool refused = reply == "ERR " + entry.first + " not allowed";
      EXPECT_EQ(refused, entry.second > role) << reply;
    }
  }
  // Nothing was carried out for the clients that had no right to it.
  for (const std::string& call : core_.calls) {
    EXPECT_EQ(call.find("ConnectServer"), std::string::npos) << call;
  }
}

// No users file: a loopback listener leaves every client admin; any other
// address protects the console, with one WARN saying why.
TEST_F(ConsoleAccess, NoUsersFileOpenOnLoopbackProtectedElsewhere) {
  for (const char* addr : {"127.0.0.1", "127.0.0.2", "::1"}) {
    FakeInfo info;
    info.listen_addr = addr;
    g_info = &info;
    CConsole console;
    console.OnStart(&core_);
    core_.sent.clear();
    console.OnClientMsg(&core_, 1, "connect 10.0.0.1 80", 19);
    EXPECT_EQ(core_.SentTo(1), std::vector<std::string>{"OK 3"}) << addr;
    EXPECT_TRUE(info.log.empty()) << addr;
  }
  for (const char* addr : {"0.0.0.0", "::", "192.168.1.7", ""}) {
    SCOPED_TRACE(addr);
    FakeInfo info;
    info.listen_addr = addr;
    g_info = &info;
    CConsole console;
    console.OnStart(&core_);
    ASSERT_EQ(info.log.size(), 1u);
    EXPECT_EQ(info.log[0].rfind("2 CConsole::Configure protected mode", 0), 0u) << info.log[0];
    for (const char* name : {"info", "geti", "create", "connect", "sub"}) {
      EXPECT_EQ(console.Execute(&core_, 1, name), CConsole::kProtectedReply);
    }
    EXPECT_EQ(console.Execute(&core_, 1, "ping"), "OK pong");
    EXPECT_EQ(console.Execute(&core_, 1, "auth admin admin"), "ERR auth failed");
    EXPECT_EQ(info.log.size(), 2u);  // the failure; still no second WARN of the mode
  }
}

// An unknown user and a wrong password get the same reply after the same
// time: the unknown name is checked against a hash of the same cost.
TEST_F(ConsoleAccess, WrongUserAndWrongPasswordAreIndistinguishable) {
  // A cost well above the noise of one call, still quick.
  UseAccounts(4 * 1024 * 1024);
  console_.OnStart(&core_);
  // The thread's CPU time, not the wall clock: what an attacker could tell
  // apart is the work done, and a busy machine's preemptions would otherwise
  // fall on one side or the other at random.
  const auto cpu_us = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  };
  std::vector<double> wrong_user, wrong_password;
  int conn = 100;
  for (int i = 0; i < 100; ++i) {
    // Interleaved, so a slow moment of the machine falls on both.
    for (int which = 0; which < 2; ++which) {
      // A fresh client from a fresh address each time: the tenth failure
      // would close one, and each address has a ration of checks.
      ++conn;
      const std::string ip =
          "10.9." + std::to_string(conn / 256) + "." + std::to_string(conn % 256);
      Accept(conn, ip.c_str());
      const double start = cpu_us();
      const std::string reply = Ask(conn, which == 0 ? "auth nobody nimda" : "auth u_admin wrong");
      const double us = cpu_us() - start;
      ASSERT_EQ(reply, "ERR auth failed");
      (which == 0 ? wrong_user : wrong_password).push_back(us);
    }
  }
  std::sort(wrong_user.begin(), wrong_user.end());
  std::sort(wrong_password.begin(), wrong_password.end());
  const double a = wrong_user[50], b = wrong_password[50];
  EXPECT_LT(std::abs(a - b), 0.1 * std::max(a, b)) << "medians: " << a << " us, " << b << " us";
}

// The tenth failure closes the connection; nothing after it is answered.
// A success in between does not restore the count.
TEST_F(ConsoleAccess, TheTenthFailureCloses) {
  UseAccounts();
  console_.OnStart(&core_);
  Accept(7);
  for (int i = 1; i <= 9; ++i) {
    ASSERT_EQ(Ask(7, "auth u_read wrong" + std::to_string(i)), "ERR auth failed");
    if (i == 5) {
      ASSERT_EQ(Ask(7, "auth u_read daer"), "OK");
    }
  }
  EXPECT_TRUE(info_.closed.empty());
  EXPECT_EQ(Ask(7, "auth u_read wrong10"), "ERR auth failed");
  EXPECT_EQ(info_.closed, std::vector<int>{7});
  EXPECT_EQ(Ask(7, "ping"), "<0 replies>");
  // Another client is not held to that count.
  Accept(8, "127.0.0.8");
  EXPECT_EQ(Ask(8, "auth u_read daer"), "OK");
}

// Each address has a ration of password checks, earned back over time; a
// login over it fails whatever the password, and other addresses keep
// theirs.
TEST_F(ConsoleAccess, PasswordChecksAreRationedPerAddress) {
  UseAccounts();
  int64_t now = 0;
  console_.access().set_clock([&now] { return now; });
  console_.OnStart(&core_);
  for (int i = 0; i < CConsoleAccess::kCheckBurst; ++i) {
    Accept(20 + i, "10.3.3.3");
    ASSERT_EQ(Ask(20 + i, "auth u_read bad"), "ERR auth failed");
  }
  Accept(40, "10.3.3.3");
  EXPECT_EQ(Ask(40, "auth u_read daer"), "ERR auth failed");
  Accept(41, "10.3.3.4");
  EXPECT_EQ(Ask(41, "auth u_read daer"), "OK");
  now += CConsoleAccess::kCheckEveryMs;
  EXPECT_EQ(Ask(40, "auth u_read daer"), "OK");
  EXPECT_EQ(Ask(40, "auth u_read daer"), "ERR auth failed");
}

// The password appears in no reply and no log line, whether the login
// succeeded, failed or was malformed; a user name is logged escaped.
TEST_F(ConsoleAccess, ThePasswordIsNeverEchoedOrLogged) {
  UseAccounts();
  console_.OnStart(&core_);
  Accept(1);
  Accept(2);
  std::vector<std::string> replies = {Ask(1, "auth u_admin nimda"), Ask(2, "auth u_admin nimdx"),
                                      Ask(2, "auth nimda"), Ask(2, "auth u_x\rnimda nimda")};
  EXPECT_EQ(replies[0], "OK");
  EXPECT_EQ(replies[1], "ERR auth failed");
  EXPECT_EQ(replies[2], "ERR auth usage: auth <user> <password>");
  for (const std::string& line : replies) {
    EXPECT_EQ(line.find("nimd"), std::string::npos) << line;
  }
  ASSERT_FALSE(info_.log.empty());
  bool failure_logged = false;
  for (const std::string& line : info_.log) {
    EXPECT_EQ(line.find("nimdx"), std::string::npos) << line;
    EXPECT_EQ(line.find("\r"), std::string::npos) << line;
    if (line.find("auth failed, user:u_admin, addr:127.0.0.1") != std::string::npos) {
      failure_logged = true;
    }
  }
  EXPECT_TRUE(failure_logged);
  EXPECT_EQ(info_.log[0], "1 CConsole::Auth auth ok, user:u_admin, addr:127.0.0.1, role:admin");
}

// Failures are logged at most once a second per address, with the count of
// those left out.
TEST_F(ConsoleAccess, FailuresAreLoggedOnceASecondPerAddress) {
  UseAccounts();
  int64_t now = 5000;
  console_.access().set_clock([&now] { return now; });
  console_.OnStart(&core_);
  console_.OnClientAccept(&core_, 1, "10.1.1.1", 1);
  console_.OnClientAccept(&core_, 2, "10.1.1.2", 2);
  for (int i = 0; i < 4; ++i) Ask(1, "auth u_read bad");
  Ask(2, "auth u_read bad");
  ASSERT_EQ(info_.log.size(), 2u);
  now += 999;
  Ask(1, "auth u_read bad");
  EXPECT_EQ(info_.log.size(), 2u);
  now += 1;
  Ask(1, "auth u_read bad");
  ASSERT_EQ(info_.log.size(), 3u);
  EXPECT_NE(info_.log[2].find("addr:10.1.1.1, failures from the address not logged since its last "
                              "line:4"),
            std::string::npos)
      << info_.log[2];
}

// A users file that is named but cannot be read, or holds a bad line,
// admits nobody through those lines; the bad line is not logged.
TEST_F(ConsoleAccess, AnUnreadableOrBadUsersFileAdmitsNobody) {
  info_.config["console users"] = dir_.File("missing");
  console_.OnStart(&core_);
  EXPECT_EQ(console_.access().mode(), CConsoleAccess::Mode::kAccounts);
  EXPECT_EQ(console_.Execute(&core_, 1, "info"), "ERR info not allowed");
  EXPECT_EQ(console_.Execute(&core_, 1, "auth admin admin"), "ERR auth failed");

  // One readable by others says so at the start.
  dir_.Write("open_users", "ann admin " + CheapHash("x") + "\n");
  chmod(dir_.File("open_users").c_str(), 0644);
  FakeInfo open_info;
  open_info.config["console users"] = dir_.File("open_users");
  g_info = &open_info;
  CConsole console;
  console.OnStart(&core_);
  ASSERT_EQ(open_info.log.size(), 1u);
  EXPECT_NE(open_info.log[0].find("is readable by every user; chmod o-rwx it"), std::string::npos);

  CConsoleAccess access;
  std::string error;
  EXPECT_FALSE(access.ParseUsers("bob root $argon2id$x\nann admin hunter2\n", &error));
  EXPECT_EQ(error, "line 1 is not <name> <role> <hash>, skipped");
  EXPECT_EQ(access.account_count(), 0u);
}

}  // namespace
