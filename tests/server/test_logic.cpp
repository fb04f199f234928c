// A logic module for the server's tests: prints every event it receives on
// standard output, one line each, and echoes client lines back.
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"

namespace {

// A named timer shorter than the server's one-second tick, so it runs on
// every tick, a few times: a test can watch the tick through it.
constexpr unsigned kTickTimerMs = 500;
// The process test waits until exactly four timer lines have appeared, so this count and that test
// must change together.
constexpr int kTickTimerRuns = 4;

// Keeps no state of its own: each callback formats its arguments and hands one text to Print. The
// process test searches the server's output for these texts, so a change to a word or to the
// spacing breaks its matches.
class TestLogic : public ILogicEvent {
 public:
  void OnStart(ILogicCore* core) override {
    Print("start");
    core->AddTimer("tick", &OnTick, "", kTickTimerMs, kTickTimerRuns);
  }
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override {
    // Reads the byte just past the message, so the caller must keep data[len] readable even though
    // len does not count it. The result is printed as nul=1 or nul=0.
    const bool nul = data[len] == '\0';
    Print("msg " + std::to_string(conn_id) + " " + std::to_string(len) +
          " nul=" + (nul ? "1" : "0") + " " + std::string(data, static_cast<size_t>(len)));
    // Built from the length and not up to a zero byte, so a zero inside the message is echoed too;
    // the printed line would stop there, since Print uses %s. For "ping" the reply is "echo:ping",
    // 9 bytes.
    const std::string reply = "echo:" + std::string(data, static_cast<size_t>(len));
    core->SendMsgToClient(conn_id, reply.data(), static_cast<int>(reply.size()));
  }
  void OnClientAccept(ILogicCore*, int conn_id, const char* ip, int port) override {
    Print("accept " + std::to_string(conn_id) + " " + ip + " " + std::to_string(port));
  }
  void OnClientClose(ILogicCore*, int conn_id, const char* ip, int port) override {
    Print("close " + std::to_string(conn_id) + " " + ip + " " + std::to_string(port));
  }
  void OnLineLoaded(ILogicCore*, int line_id) override { Print("line " + std::to_string(line_id)); }
  void OnServerConnect(ILogicCore*, int id, const char* ip, int port, bool flag) override {
    Print("connect " + std::to_string(id) + " " + ip + " " + std::to_string(port) + " " +
          (flag ? "1" : "0"));
  }
  void OnHttpGet(ILogicCore*, const char* url, bool ok, const char* body) override {
    Print(std::string("http get ") + (ok ? "1 " : "0 ") + url + " " + body);
  }
  void OnHttpPost(ILogicCore*, const char* url, bool ok, const char* body) override {
    Print(std::string("http post ") + (ok ? "1 " : "0 ") + url + " " + body);
  }
  void OnObjectRestored(ILogicCore*, int line_id, const char* name) override {
    Print("restored " + std::to_string(line_id) + " " + name);
  }
  void OnCustomMsg(ILogicCore*, unsigned cmd, const char* msg) override {
    Print("custom " + std::to_string(cmd) + " " + msg);
  }

 private:
  // Static, so that its address can be passed to AddTimer as a plain function pointer.
  static int OnTick(ILogicCore*, const char* name, const char*, unsigned elapsed_ms) {
    Print(std::string("timer ") + name + " " + std::to_string(elapsed_ms));
    return 0;
  }
  static void Print(const std::string& text) {
    std::printf("[logic] %s\n", text.c_str());
    // Standard output into a pipe is block-buffered, so without the flush a test waiting for a
    // line might not see it while the server runs.
    std::fflush(stdout);
  }
};

TestLogic g_logic;

}  // namespace

// C linkage keeps the exported name unmangled, so it can be looked up as GetLogicEvent. Each call
// returns the same static object, which the caller must not delete.
extern "C" ILogicEvent* GetLogicEvent() { return &g_logic; }
