/*
 * Starts the server and its peers as child processes and talks to the server over loopback. A
 * child's output goes to a file, and waiting for it to get ready means polling that file for a
 * text. The sample and minimal servers start through StartOnFreePort, which picks a port, writes
 * the INI, starts the child and tries again when the port was taken. Peers start before the sample
 * server, because the registration port they print goes into its INI. LineClient then exchanges
 * lines with the server and keeps surplus bytes for its next read.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace testing_support {

int FreeLoopbackPort() {
  int port = 0;
  const int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

std::string BinDir() {
  const char* dir = std::getenv("WORKSHOP_BIN_DIR");
  return dir ? dir : "build/bin";
}

// These copy_file calls throw on failure, so a missing executable or module ends the construction.
// An empty module_path leaves the directory without event_logic.so.
RunDir::RunDir(const std::string& module_path) {
  namespace fs = std::filesystem;
  fs::copy_file(BinDir() + "/workshop", dir_.File("workshop"));
  if (!module_path.empty()) fs::copy_file(module_path, dir_.File("event_logic.so"));
}

// Reaping after the kill leaves no zombie. WaitExit sets pid_ to -1, so a child already reaped is
// not signalled through a number the system may have reused.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::Start(const std::string& exe, const std::string& cwd,
                          const std::vector<std::string>& args) {
  // The pointers borrow from exe and args, which outlive the execv. Building them before the fork
  // leaves little but system calls for the child, which matters when the test process has other
  // threads.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  output_path_ = output_dir_.File("output.txt");
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // O_TRUNC drops what an earlier child of this object wrote, so a retry does not keep the old
    // text.
    int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. The codes
    // 125, 126 and 127 tell the failed step apart in WaitExit.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // A hard limit of 0 means SetDescriptorLimit was not used, and the child inherits the limits
    // of the test process.
    if (descriptor_limit_.rlim_max > 0 && setrlimit(RLIMIT_NOFILE, &descriptor_limit_) != 0) {
      _exit(125);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // True only says that the fork worked: a failed exec shows up later as exit status 127.
  return true;
}

std::string ServerProcess::Output() const {
  std::string text;
  ReadFile(output_path_, &text);
  return text;
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return Output().find(text) != std::string::npos; }, limit);
}

int ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool done = WaitFor(
      [&] {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // With WNOHANG, waitpid gives 0 while the child still runs, so only its own pid ends the
        // polling.
        return r == pid_;
      },
      limit);
  if (!done) return -1;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ServerProcess::Signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

bool StartPeers(ServerProcess* peers, const std::string& cwd,
                const std::vector<std::string>& args) {
  return peers->Start(BinDir() + "/workshop-peers", cwd, args) &&
         peers->WaitForOutput("manager listening on");
}

int StartOnFreePort(ServerProcess* server, const RunDir& run,
                    const std::function<std::string(int port)>& ini, const std::string& ready,
                    std::chrono::milliseconds limit) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    run.Write("workshop.ini", ini(port));
    if (!server->Start(run.exe(), run.path())) return 0;
    bool exited = false;
    // Watching for the exit as well as the text keeps a server that dies early from using up the
    // whole limit.
    const bool got = WaitFor(
        [&] {
          if (server->Output().find(ready) != std::string::npos) return true;
          // Looked at, not reaped: WaitExit below or the destructor does that.
          siginfo_t info{};
          // WNOHANG makes waitid return 0 even when nothing has exited; the zeroed info then still
          // has si_pid 0, so the pid must be compared too.
          exited = waitid(P_PID, static_cast<id_t>(server->pid()), &info,
                          WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == server->pid();
          return exited;
        },
        limit);
    if (got && !exited) return port;
    // Only a failed bind is worth another port. After any other failure, a child still running is
    // left to the destructor.
    if (server->Output().find("could not create a listener!") == std::string::npos) return 0;
    // Reaps the child before the next Start, which overwrites pid_.
    server->WaitExit();
  }
  return 0;
}

// Port 0 lets the system choose. The output is read just once for the registration port, so that
// line must come before the manager line StartPeers waits for.
bool StartSamplePeers(ServerProcess* peers, const std::string& cwd, int* reg_port) {
  if (!StartPeers(peers, cwd,
                  {"--reg-port", "0", "--manager-port", "0", "--line", "1", "line1.xml"})) {
    return false;
  }
  *reg_port = ListeningPort(peers->Output(), "registration");
  return *reg_port > 0;
}

void WriteSampleResources(const RunDir& run, const std::string& examples_dir) {
  std::filesystem::copy(examples_dir + "/resource", run.File("resource"),
                        std::filesystem::copy_options::recursive);
}

std::string SampleIni(int port, int reg_port) {
  return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
         "\n[registration service]\naddr = 127.0.0.1\nport = " + std::to_string(reg_port) +
         "\n[main]\nWorkshopID = 1\n[resource]\npath = resource\n";
}

void WriteMinimalResources(const RunDir& run) {
  run.Write("res/class_define.xml",
            "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
  run.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
}

std::string MinimalIni(int port) {
  return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n[resource]\npath = res\n";
}

int StartMinimalServer(ServerProcess* server, const RunDir& run) {
  WriteMinimalResources(run);
  return StartOnFreePort(server, run, MinimalIni);
}

// Splits at the first '=', so "a=b=c" gives a the value "b=c". Words without '=' are dropped, and
// a repeated key keeps its last value.
std::map<std::string, std::string> InfoPairs(const std::string& reply) {
  std::map<std::string, std::string> pairs;
  std::istringstream words(reply);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) pairs[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return pairs;
}

int ListeningPort(const std::string& output, const std::string& what) {
  const std::string prefix = what + " listening on 127.0.0.1:";
  const size_t at = output.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + prefix.size());
}

LineClient::~LineClient() { Close(); }

bool LineClient::Connect(int port) {
  fd_ = ConnectLoopback(port);
  return fd_ >= 0;
}

bool LineClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error here instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A time-out, a closed connection and an empty line all give the empty string.
std::string LineClient::ReadLine(std::chrono::milliseconds limit) {
  std::string line;
  ReadLines(1, &line, limit);
  return line;
}

// The limit covers all the lines together, not each one. Lines are joined by '\n' with none at the
// end; after a failure, joined holds those already taken.
bool LineClient::ReadLines(int count, std::string* joined, std::chrono::milliseconds limit) {
  joined->clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int got = 0;
  while (got < count) {
    // Buffered bytes are used before the socket: when "a\r\nb\r\n" arrives at once, the second
    // line needs no recv.
    size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      if (got > 0) joined->push_back('\n');
      joined->append(pending_, 0, end);
      pending_.erase(0, end + 2);
      ++got;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A line left unread from before is returned instead of the answer, so pending events must be read
// first.
std::string LineClient::Ask(const std::string& request, std::chrono::milliseconds limit) {
  if (!Send(request + "\r\n")) return "<send failed>";
  return ReadLine(limit);
}

void LineClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int StartSampleServer(ServerProcess* server, const RunDir& run, int reg_port,
                      const std::string& main_keys) {
  return StartOnFreePort(server, run, [reg_port, main_keys](int free_port) {
    std::string ini = SampleIni(free_port, reg_port);
    // The 7 is the length of "[main]\n", so the keys land just before WorkshopID. They must end in
    // a newline, or the last one runs into that line.
    ini.insert(ini.find("[main]\n") + 7, main_keys);
    return ini;
  });
}

void AwaitLineOne(LineClient* client, ServerProcess* server, std::vector<std::string>* restored) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "no EVENT line 1\n" << server->Output();
    const std::string line = client->ReadLine(left);
    ASSERT_FALSE(line.empty()) << "no EVENT line 1 in time\n" << server->Output();
    if (line == "EVENT line 1") break;
    // rfind at position 0 tests for a prefix. That prefix has 17 characters, so "EVENT restored 1
    // abc" yields "abc" below.
    ASSERT_EQ(line.rfind("EVENT restored 1 ", 0), 0u) << line << "\n" << server->Output();
    restored->push_back(line.substr(17));
  }
  std::sort(restored->begin(), restored->end());
  ASSERT_TRUE(server->WaitForOutput("state =OPEN")) << server->Output();
}

}  // namespace testing_support
