// Runs build/bin/workshop-cli as a child: with its standard input a pipe
// fed with a text, or on a pseudo-terminal the test types into.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cli_test {

struct CliRun {
  int exit_code = -1;  // -1: still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// Runs the client with `args` and the environment variables `env`
// ("NAME=value") added; standard input is a pipe that gets `input` and is
// then closed. The child has no controlling terminal.
CliRun RunCli(const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env = {},
              std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

// The client on a pseudo-terminal, HOME set to `home`.
class PtyCli {
 public:
  PtyCli() = default;
  ~PtyCli();  // kills a child that is still running
  PtyCli(const PtyCli&) = delete;
  PtyCli& operator=(const PtyCli&) = delete;

  bool Start(const std::vector<std::string>& args, const std::string& home);
  bool Type(const std::string& keys);
  // Reads the terminal until what was read since the last Clear() holds
  // `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Counts `text` in what was read since the last Clear().
  size_t Count(const std::string& text) const;
  void Clear() { screen_.clear(); }
  const std::string& screen() const { return screen_; }
  int WaitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  void Drain(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

}  // namespace cli_test
