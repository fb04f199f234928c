// A minimal workshop logic module: greets every client with the number of
// clients connected, echoes every line back, answers "info" with the
// server's figures when the server offers them, and logs the client count
// from a named timer every ten seconds.
//
// Everything the server calls comes from its main thread, one call at a
// time, so the module needs no locks. Texts handed in are valid only during
// the call: copy what you keep.
#include <string>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"
#include "interface/i_logic_info.h"

namespace {

class CMinimalLogic final : public ILogicEvent {
 public:
  void OnStart(ILogicCore* core) override {
    // A count of 0 runs the timer until it is deleted.
    core->AddTimer("minimal_clients", &CMinimalLogic::OnTimer, "", 10000, 0);
    core->Trace("minimal logic module started");
  }

  void OnClientAccept(ILogicCore* core, int conn_id, const char*, int) override {
    ++clients_;
    Send(core, conn_id,
         "hello, client " + std::to_string(conn_id) + " of " + std::to_string(clients_));
  }

  void OnClientClose(ILogicCore*, int, const char*, int) override { --clients_; }

  // Lines arrive without their CR LF; the server drops lines under 4 bytes.
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override {
    const std::string line(data, static_cast<size_t>(len));
    if (line == "info") {
      // Optional: a server that predates ILogicInfo gives nullptr.
      ILogicInfo* info = QueryLogicInfo(core);
      Send(core, conn_id,
           info == nullptr ? std::string("no info")
                           : "uptime_ms=" + std::to_string(info->GetUptimeMs()) +
                                 " requests=" + std::to_string(info->GetRequestCount()));
      return;
    }
    Send(core, conn_id, line);
  }

  // Events this module does not use.
  void OnLineLoaded(ILogicCore*, int) override {}
  void OnServerConnect(ILogicCore*, int, const char*, int, bool) override {}
  void OnHttpGet(ILogicCore*, const char*, bool, const char*) override {}
  void OnHttpPost(ILogicCore*, const char*, bool, const char*) override {}
  void OnObjectRestored(ILogicCore*, int, const char*) override {}
  void OnCustomMsg(ILogicCore*, unsigned, const char*) override {}

  static CMinimalLogic& Instance() {
    static CMinimalLogic logic;
    return logic;
  }

 private:
  // Timer callbacks get the core, not the module: the one instance is found
  // through Instance().
  static int OnTimer(ILogicCore* core, const char*, const char*, unsigned) {
    core->Trace(("clients connected: " + std::to_string(Instance().clients_)).c_str());
    return 0;
  }

  static void Send(ILogicCore* core, int conn_id, const std::string& text) {
    core->SendMsgToClient(conn_id, text.data(), static_cast<int>(text.size()));
  }

  int clients_ = 0;
};

}  // namespace

// The one symbol the server looks for; it is called once.
extern "C" __attribute__((visibility("default"))) ILogicEvent* GetLogicEvent() {
  return &CMinimalLogic::Instance();
}
