// The command line of both executables, run as a user would: the exit code,
// what lands on standard output and standard error, and that a refused
// command line starts nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (shell words, fixed by the tests) in `dir`.
Outcome RunProgram(const TempDir& dir, const std::string& program, const std::string& args) {
  const std::string command = "cd '" + dir.path() + "' && '" + testing_support::BinDir() + "/" +
                              program + "' " + args + " >out.txt 2>err.txt </dev/null";
  Outcome outcome;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  testing_support::ReadFile(dir.File("out.txt"), &outcome.out);
  testing_support::ReadFile(dir.File("err.txt"), &outcome.err);
  return outcome;
}

TEST(ProgramArgs, AnswersOrRefusesWithoutStarting) {
  const struct {
    const char* program;
    const char* args;
    int code;
    const char* out_starts;  // "" for an empty output
    const char* err_starts;
  } cases[] = {
      {"workshop", "--help", 0,
       "usage: workshop [--config <file>] [--chdir <dir>] [--check | -t]\n", ""},
      {"workshop", "--hash-password alice root", 2, "", "workshop: the role is read, operate"},
      {"workshop", "--hash-password alice", 2, "", "usage: workshop --hash-password"},
      // Standard input is empty.
      {"workshop", "--hash-password alice admin", 2, "", "workshop: no password given"},
      {"workshop", "-h", 0, "usage: workshop", ""},
      {"workshop", "--version", 0, "workshop " WORKSHOP_TEST_VERSION, ""},
      {"workshop", "--port 7100", 2, "", "workshop: unexpected argument: --port\nusage: workshop"},
      {"workshop", "--help extra", 2, "", "workshop: unexpected argument: extra\nusage:"},
      {"workshop", "''", 2, "", "workshop: unexpected argument: \nusage:"},
      {"workshop", "--config", 2, "", "workshop: --config needs a value\nusage:"},
      {"workshop", "--chdir ''", 2, "", "workshop: --chdir needs a value\nusage:"},
      {"workshop", "--chdir /nonexistent-dir", 2, "",
       "workshop: cannot enter the run directory /nonexistent-dir: No such file or directory\n"},
      {"workshop-peers", "--version", 0, "workshop-peers " WORKSHOP_TEST_VERSION, ""},
      {"workshop-peers", "--bogus", 2, "", "workshop-peers: unknown option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args);
    TempDir dir;
    const Outcome outcome = RunProgram(dir, c.program, c.args);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out.rfind(c.out_starts, 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err.rfind(c.err_starts, 0), 0u) << outcome.err;
    if (*c.out_starts == '\0') {
      EXPECT_EQ(outcome.out, "");
    }
    if (*c.err_starts == '\0') {
      EXPECT_EQ(outcome.err, "");
    }
    // Nothing of a start happened: no working directories were made.
    EXPECT_FALSE(testing_support::FileExists(dir.File("log")));
  }
}

// The line printed is the users file's, its hash libsodium's own form; the
// password itself is printed nowhere.
TEST(ProgramArgs, HashPasswordPrintsTheUsersLine) {
  TempDir dir;
  const std::string command = "cd '" + dir.path() + "' && printf 'se cret\\n' | '" +
                              testing_support::BinDir() +
                              "/workshop' --hash-password alice operate >out.txt 2>err.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string out, err;
  testing_support::ReadFile(dir.File("out.txt"), &out);
  testing_support::ReadFile(dir.File("err.txt"), &err);
  EXPECT_EQ(out.rfind("alice operate $argon2id$", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.find("se cret"), std::string::npos);
  EXPECT_EQ(err, "");
}

TEST(ProgramArgs, VersionNamesOneLine) {
  TempDir dir;
  const Outcome outcome = RunProgram(dir, "workshop", "--version");
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << outcome.out;
}

}  // namespace
