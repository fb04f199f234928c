// The console module: turns text commands of clients into logic-core calls.
#include <cstring>
#include <string>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"

namespace {

class ConsoleLogic : public ILogicEvent {
 public:
  void OnStart(ILogicCore*) override {}
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override {
    const std::string line(data, static_cast<size_t>(len));
    const std::string reply = line == "ping" ? "OK pong" : "ERR " + line + " unknown command";
    core->SendMsgToClient(conn_id, reply.data(), static_cast<int>(reply.size()));
  }
  void OnClientAccept(ILogicCore*, int, const char*, int) override {}
  void OnClientClose(ILogicCore*, int, const char*, int) override {}
  void OnLineLoaded(ILogicCore*, int) override {}
  void OnServerConnect(ILogicCore*, int, const char*, int, bool) override {}
  void OnHttpGet(ILogicCore*, const char*, bool, const char*) override {}
  void OnHttpPost(ILogicCore*, const char*, bool, const char*) override {}
  void OnObjectRestored(ILogicCore*, int, const char*) override {}
  void OnCustomMsg(ILogicCore*, unsigned, const char*) override {}
};

ConsoleLogic g_console;

}  // namespace

extern "C" ILogicEvent* GetLogicEvent() { return &g_console; }
