// workshop-cli with the built server and its console module: one command
// on the command line, commands from a pipe, and the interactive prompt on a
// pseudo-terminal (line editing, history, EVENT lines while idle).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli/cli_runner.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using cli_test::CliRun;
using cli_test::PtyCli;
using cli_test::RunCli;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing_support::StartMinimalServer(&server_, run_);
    ASSERT_GT(port_, 0) << server_.Output();
  }

  std::vector<std::string> At(std::vector<std::string> words) const {
    words.insert(words.begin(), {"-h", "127.0.0.1", "-p", std::to_string(port_)});
    return words;
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(CliProcess, OneCommandPrintsTheReplyAndExitsByIt) {
  int refused_port = 0;
  const testing_support::ScopedFd refused(testing_support::BindLoopback(&refused_port));
  ASSERT_GE(refused.get(), 0);
  const std::string refused_text = std::to_string(refused_port);
  struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // a part of standard error
  } cases[] = {
      {At({"ping"}), 0, "OK pong\n", ""},
      {At({"seti", "a", "b"}), 1, "ERR seti usage: seti <name> <attr> <int>\n", ""},
      {At({"lineid", "press1"}), 1, "ERR lineid no line loaded\n", ""},
      {At({"nosuch"}), 1, "ERR nosuch unknown command\n", ""},
      // The words after the options make one line, blanks between them.
      {At({"trace", "two", "words"}), 0, "OK\n", ""},
      // A line the server would drop without a reply is not sent.
      {At({"hi"}), 2, "", "commands have at least 4 bytes"},
      {{"-p", refused_text, "ping"}, 2, "", "could not connect to 127.0.0.1:" + refused_text},
      {{"-p", "0", "ping"}, 2, "", "-p needs a port in 1..65535"},
      {{"-p"}, 2, "", "-p needs a port"},
      {{"--bogus", "ping"}, 2, "", "unknown option --bogus"},
      {{"--key", "client.key", "ping"}, 2, "", "--key needs --cert"},
      {{"--user"}, 2, "", "--user needs a user name"},
      {{"--help"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliRun run = RunCli(c.args, "");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    if (c.args[0] != "--help") {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_NE(run.out.find("usage: workshop-cli"), std::string::npos) << run.out;
    }
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  EXPECT_TRUE(server_.WaitForOutput("two words")) << server_.Output();
}

TEST_F(CliProcess, PipeSendsEachLineAndEndsAfterTheLastReply) {
  // CR LF and LF line ends alike; empty lines are skipped.
  const CliRun run = RunCli(At({}), "ping\r\n\nwatch\ntimer t1 job 50 1\nnosuch\nhastimer t1\n");
  ASSERT_EQ(run.exit_code, 1) << run.out << run.err;  // the worst reply: ERR
  std::vector<std::string> lines;
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  // The timer runs on the server's next tick, most likely after the client
  // is gone; its event may come between replies, never instead of one.
  std::vector<std::string> replies;
  size_t events = 0;
  for (const std::string& line : lines) {
    if (line.rfind("EVENT timer t1 job ", 0) == 0) {
      ++events;
    } else {
      replies.push_back(line);
    }
  }
  EXPECT_EQ(replies,
            (std::vector<std::string>{"OK pong", "OK", "OK", "ERR nosuch unknown command", "OK 1"}))
      << run.out;
  EXPECT_LE(events, 1u) << run.out;
  EXPECT_EQ(run.err, "");

  const CliRun all_ok = RunCli(At({}), "ping\nhelp\n");
  EXPECT_EQ(all_ok.exit_code, 0) << all_ok.out << all_ok.err;
  EXPECT_EQ(all_ok.out.rfind("OK pong\nOK ping help ", 0), 0u) << all_ok.out;
}

TEST_F(CliProcess, PromptEditsKeepsHistoryAndShowsEventsWhileIdle) {
  TempDir home;
  PtyCli cli;
  ASSERT_TRUE(cli.Start(At({}), home.path()));
  const std::string prompt = "127.0.0.1:" + std::to_string(port_) + "> ";
  ASSERT_TRUE(cli.WaitFor(prompt)) << cli.screen();

  // A typo mended with backspace and the cursor keys before Enter.
  cli.Clear();
  ASSERT_TRUE(cli.Type("pnig"));
  ASSERT_TRUE(cli.Type("\x7f\x7f\x7f"));  // back to "p"
  ASSERT_TRUE(cli.Type("ing\r"));
  ASSERT_TRUE(cli.WaitFor("OK pong")) << cli.screen();

  ASSERT_TRUE(cli.Type("watch\r"));
  ASSERT_TRUE(cli.WaitFor("OK\r\n")) << cli.screen();

  // The line before the last, from the history: "ping" again.
  cli.Clear();
  ASSERT_TRUE(cli.Type("\x1b[A\x1b[A\r"));
  ASSERT_TRUE(cli.WaitFor("OK pong")) << cli.screen();

  // Another client's timer event reaches the idle prompt, which is drawn
  // again after it with what was typed so far.
  ASSERT_TRUE(cli.WaitFor(prompt));
  ASSERT_TRUE(cli.Type("hasti"));
  ASSERT_TRUE(cli.WaitFor("hasti"));
  cli.Clear();
  LineClient other;
  ASSERT_TRUE(other.Connect(port_));
  ASSERT_TRUE(other.Send("timer idle job 20 1\r\n"));
  ASSERT_EQ(other.ReadLine(), "OK");
  ASSERT_TRUE(cli.WaitFor("EVENT timer idle job ")) << cli.screen();
  ASSERT_TRUE(cli.WaitFor(prompt + "hasti")) << cli.screen();
  ASSERT_TRUE(cli.Type("mer idle\r"));
  ASSERT_TRUE(cli.WaitFor("OK 0")) << cli.screen();

  ASSERT_TRUE(cli.Type("quit\r"));
  EXPECT_EQ(cli.WaitExit(), 0) << cli.screen();
  std::string history;
  ASSERT_TRUE(ReadFile(home.File(".workshop_cli_history"), &history));
  EXPECT_NE(history.find("hastimer"), std::string::npos) << history;
  EXPECT_EQ(history.find("quit"), std::string::npos) << history;
  EXPECT_NE(history.find("watch"), std::string::npos) << history;

  // The next session starts with that history: the last line is one key away.
  PtyCli again;
  ASSERT_TRUE(again.Start(At({}), home.path()));
  ASSERT_TRUE(again.WaitFor(prompt)) << again.screen();
  again.Clear();
  ASSERT_TRUE(again.Type("\x1b[A\r"));
  ASSERT_TRUE(again.WaitFor("OK 0")) << again.screen();
  // Ctrl+D on an empty line ends it too.
  ASSERT_TRUE(again.Type("\x04"));
  EXPECT_EQ(again.WaitExit(), 0) << again.screen();
}

// A console with accounts: --user logs in before the first command, with the
// password from the environment or asked on the terminal without echo.
class CliAccess : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "correct horse";

  void SetUp() override {
    testing_support::WriteMinimalResources(run_);
    const std::string hashed = run_.File("hashed");
    const std::string command = "printf '%s\\n' '" + std::string(kPassword) + "' | '" +
                                testing_support::BinDir() +
                                "/workshop' --hash-password olga read >'" + hashed + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string line;
    ASSERT_TRUE(ReadFile(hashed, &line));
    run_.Write("users", line);
    chmod(run_.File("users").c_str(), 0600);
    const std::string users = run_.File("users");
    port_ = testing_support::StartOnFreePort(&server_, run_, [&](int port) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
             "\n[resource]\npath = res\n[console]\nusers = " + users + "\n";
    });
    ASSERT_GT(port_, 0) << server_.Output();
  }

  std::vector<std::string> At(std::vector<std::string> words) const {
    words.insert(words.begin(), {"-p", std::to_string(port_)});
    return words;
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(CliAccess, UserLogsInFirst) {
  const std::string right = std::string("WORKSHOP_CLI_PASSWORD=") + kPassword;
  struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {At({"info"}), {}, "", 1, "ERR info not allowed\n", ""},
      {At({"--user", "olga", "lineid", "x"}), {right}, "", 1, "ERR lineid no line loaded\n", ""},
      // The role read may not change anything.
      {At({"--user", "olga", "trace", "x"}), {right}, "", 1, "ERR trace not allowed\n", ""},
      {At({"--user", "olga"}),
       {right},
       "ping\nlineid x\n",
       1,
       "OK pong\nERR lineid no line loaded\n",
       ""},
      {At({"--user", "olga", "ping"}),
       {"WORKSHOP_CLI_PASSWORD=wrong"},
       "",
       2,
       "",
       "workshop-cli: ERR auth failed"},
      {At({"--user", "olga", "ping"}), {}, "", 2, "", "--user needs a terminal for the password"},
      {At({"--user", "two words", "ping"}), {right}, "", 2, "", "--user needs a user name"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CliRun run = RunCli(c.args, c.input, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST_F(CliAccess, PasswordAskedWithoutEchoAndKeptOutOfTheHistory) {
  TempDir home;
  PtyCli cli;
  ASSERT_TRUE(cli.Start(At({"--user", "olga"}), home.path()));
  ASSERT_TRUE(cli.WaitFor("Password for olga: ")) << cli.screen();
  ASSERT_TRUE(cli.Type(std::string(kPassword) + "\r"));
  ASSERT_TRUE(cli.WaitFor("> ")) << cli.screen();
  ASSERT_TRUE(cli.Type("lineid x\r"));
  ASSERT_TRUE(cli.WaitFor("ERR lineid no line loaded")) << cli.screen();
  // auth typed at the prompt works, and stays out of the history file.
  ASSERT_TRUE(cli.Type("auth olga " + std::string(kPassword) + "\r"));
  ASSERT_TRUE(cli.WaitFor("OK\r\n")) << cli.screen();
  ASSERT_TRUE(cli.Type("quit\r"));
  EXPECT_EQ(cli.WaitExit(), 0) << cli.screen();
  // The password was typed once without echo, and once visibly at the prompt.
  EXPECT_EQ(cli.Count(kPassword), 1u) << cli.screen();
  std::string history;
  ASSERT_TRUE(ReadFile(home.File(".workshop_cli_history"), &history));
  EXPECT_EQ(history.find("horse"), std::string::npos) << history;
  EXPECT_NE(history.find("lineid"), std::string::npos) << history;
}

TEST_F(CliProcess, PromptEndsWithCodeTwoWhenTheServerGoes) {
  TempDir home;
  PtyCli cli;
  ASSERT_TRUE(cli.Start(At({}), home.path()));
  ASSERT_TRUE(cli.WaitFor("> ")) << cli.screen();
  server_.Signal(SIGKILL);
  ASSERT_GE(server_.WaitExit(), 0);
  ASSERT_TRUE(cli.WaitFor("the server closed the connection")) << cli.screen();
  EXPECT_EQ(cli.WaitExit(), 2);
}

}  // namespace
