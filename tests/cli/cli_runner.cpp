/*
 * Runs the client by fork and exec, either over three pipes until it ends or on a pseudo-terminal
 * that a test drives step by step. RunCli feeds the input, collects both outputs and reaps the
 * child under one deadline. PtyCli gathers terminal output in screen_, which grows only while
 * WaitFor or WaitExit is reading.
 */
#include "tests/cli/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/server_process.h"

namespace cli_test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from `exe` and `args`, which must outlive the exec; the closing null is
// required by execv.
std::vector<char*> Argv(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid` until `deadline`, then kills it; the exit code or -1.
int Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Never negative, because poll would take a negative timeout as no limit.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

CliRun RunCli(const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  CliRun run;
  const std::string exe = testing_support::BinDir() + "/workshop-cli";
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  std::vector<char*> argv = Argv(exe, args);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    // putenv keeps the pointer itself; the strings in `env` stay in place until the exec.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A copy of in[1] left open here would keep the child from ever seeing the end of its input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // With the parent's write ends closed, read returns 0 once the child's side is gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline = Clock::now() + limit;
  // The input is small: it fits the pipe, so writing it first cannot block.
  [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
  close(in[1]);
  // Both outputs are polled together, so the child cannot stall on a full error pipe while only
  // the other is read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && MillisLeft(deadline) > 0) {
    if (poll(fds, 2, MillisLeft(deadline)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, and the cleanup below does not close it
        // twice.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  run.exit_code = Reap(pid, deadline);
  return run;
}

PtyCli::~PtyCli() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyCli::Start(const std::vector<std::string>& args, const std::string& home) {
  const std::string exe = testing_support::BinDir() + "/workshop-cli";
  std::vector<char*> argv = Argv(exe, args);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", "xterm", 1);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

bool PtyCli::Type(const std::string& keys) {
  return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

void PtyCli::Drain(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof(buffer));
  if (n > 0) screen_.append(buffer, static_cast<size_t>(n));
}

bool PtyCli::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Text already read counts too, so Clear() must come before waiting for a repeat of the same
  // text.
  while (screen_.find(text) == std::string::npos) {
    if (MillisLeft(deadline) == 0) return false;
    Drain(MillisLeft(deadline));
  }
  return true;
}

size_t PtyCli::Count(const std::string& text) const {
  size_t count = 0;
  // Advancing by one byte counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) {
    ++count;
  }
  return count;
}

int PtyCli::WaitExit(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    // Reading on keeps the child from blocking on a full terminal as it exits, and the 10 ms wait
    // paces the loop.
    Drain(10);
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused, so the destructor must not signal it; after a timeout
      // it stays set and the destructor kills the child.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return -1;
}

}  // namespace cli_test
