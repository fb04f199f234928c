// A logic module that ignores every event, for benchmarks that drive the
// server in-process; override the events a benchmark counts.
// Thread: the server's main thread only.
#pragma once

#include "interface/i_logic_event.h"

class NullLogic : public ILogicEvent {
 public:
  void OnStart(ILogicCore*) override {}
  void OnClientMsg(ILogicCore*, int, const char*, int) override {}
  void OnClientAccept(ILogicCore*, int, const char*, int) override {}
  void OnClientClose(ILogicCore*, int, const char*, int) override {}
  void OnLineLoaded(ILogicCore*, int) override {}
  void OnServerConnect(ILogicCore*, int, const char*, int, bool) override {}
  void OnHttpGet(ILogicCore*, const char*, bool, const char*) override {}
  void OnHttpPost(ILogicCore*, const char*, bool, const char*) override {}
  void OnObjectRestored(ILogicCore*, int, const char*) override {}
  void OnCustomMsg(ILogicCore*, unsigned, const char*) override {}
};
