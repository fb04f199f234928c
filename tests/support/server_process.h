// Runs the built server executable as a child process in a run directory of
// its own, with its output collected in a file.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// A loopback port that was free a moment ago. Another process may take it
// first: a server is started on it through StartOnFreePort, and a port that
// must refuse connects is held with BindLoopback (loopback.h).
int FreeLoopbackPort();

// Directory of build outputs (build/bin), from the environment CTest sets.
std::string BinDir();

// A run directory: the executable copied beside its INI file, a logic
// module and a resource directory.
class RunDir {
 public:
  // Copies build/bin/workshop and the given module (a path) as event_logic.so.
  explicit RunDir(const std::string& module_path);
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Write(const std::string& name, const std::string& text) const { dir_.Write(name, text); }
  std::string exe() const { return dir_.File("workshop"); }

 private:
  TempDir dir_;
};

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();  // kills a child that is still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `exe` with `args` and `cwd` as working directory; standard input
  // is /dev/null.
  bool Start(const std::string& exe, const std::string& cwd,
             const std::vector<std::string>& args = {});
  // Waits until the output holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  std::string Output() const;
  // Waits for the exit; the exit status (or 128 + signal), or -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  void Signal(int signo);
  pid_t pid() const { return pid_; }
  // The children started from now on get these descriptor limits (the
  // server raises its soft limit to the hard one).
  void SetDescriptorLimit(rlim_t soft, rlim_t hard) { descriptor_limit_ = {soft, hard}; }

 private:
  pid_t pid_ = -1;
  rlimit descriptor_limit_{0, 0};
  std::string output_path_;
  TempDir output_dir_;
};

class ServerProcess;
class RunDir;

// Writes `ini(port)` as the run's workshop.ini for a free port and starts the
// server, until its output holds `ready`. A server whose listener could not
// bind (the port was taken by a test running alongside) is started again on
// another port, a few times at most. The port, or 0 when the server did not
// get ready.
int StartOnFreePort(ServerProcess* server, const RunDir& run,
                    const std::function<std::string(int port)>& ini,
                    const std::string& ready = "server started successfully",
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Starts build/bin/workshop-peers with `args` in `cwd` and waits until both
// its ports listen.
bool StartPeers(ServerProcess* peers, const std::string& cwd, const std::vector<std::string>& args);
// workshop-peers on free ports serving line 1 (line1.xml) of the sample
// resources; `reg_port` gets its registration port.
bool StartSamplePeers(ServerProcess* peers, const std::string& cwd, int* reg_port);
// Lays the sample resources of `examples_dir` into `run`.
void WriteSampleResources(const RunDir& run, const std::string& examples_dir);
// The sample run's INI text: clients on `port`, the registration service on
// `reg_port`.
std::string SampleIni(int port, int reg_port);
// The smallest resources a server starts with: one class, Line, of one
// property, under res/.
void WriteMinimalResources(const RunDir& run);
// An INI text for those: clients on `port`, resources in res/.
std::string MinimalIni(int port);
// Writes those into `run` and starts the server on them at a free port
// (StartOnFreePort); the port, or 0.
int StartMinimalServer(ServerProcess* server, const RunDir& run);
// The key=value words of an `info` reply.
std::map<std::string, std::string> InfoPairs(const std::string& reply);
// The port a "<what> listening on 127.0.0.1:<port>" line of the peers'
// output names; 0 when absent.
int ListeningPort(const std::string& output, const std::string& what);

// A blocking loopback client with bounded reads.
class LineClient {
 public:
  ~LineClient();
  bool Connect(int port);
  bool Send(const std::string& bytes);
  // Reads until `count` CR LF terminated lines arrived; each without CR LF.
  bool ReadLines(int count, std::string* joined,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Reads one CR LF line.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Sends one request line and gives the next line that arrives; "<send
  // failed>" when it could not be sent.
  std::string Ask(const std::string& request,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A whole local workshop's start: the sample server in `run`, on a free port,
// registering with the peers at `reg_port`, with `main_keys` (lines) added
// to its [main] section. The port, or 0 when the server did not get ready.
int StartSampleServer(ServerProcess* server, const RunDir& run, int reg_port,
                      const std::string& main_keys = "");
// Reads `client`, which watches, until the manager's line 1 is loaded (20 s
// at most), putting the names of the `EVENT restored 1 <name>` lines before
// it, sorted, into `restored`, then waits until `server` is OPEN. A fatal
// failure of the test otherwise (use ASSERT_NO_FATAL_FAILURE).
void AwaitLineOne(LineClient* client, ServerProcess* server, std::vector<std::string>* restored);

}  // namespace testing_support
