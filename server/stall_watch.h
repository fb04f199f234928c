// Noticing a stalled main loop. The loop beats a heartbeat from a short
// engine timer; a thread of its own checks it, and when one pass has run
// longer than [main] stall_warn_s it logs one ERROR line naming the module
// call that is running (for the Python module the script's stack follows on
// standard error). A stop signal that the stalled loop cannot act on is
// acted on here after a bounded wait: the orderly stop's dump, then the end
// of the process.
// Ownership: one per process, owned by the entry function; owns its thread.
// Thread: Start and the destructor on the main thread; the calls' names are
// set on the main thread and read by the watch's thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "interface/i_logic_event.h"

class COrderlyStop;
class INetWork;

namespace stall_watch {

// The module call running on the main thread, nullptr between calls. A
// static text: the watch reads it from its own thread.
void SetRunning(const char* call);
const char* Running();

// Marks a call as running for its scope.
class RunningCall {
 public:
  explicit RunningCall(const char* call) : outer_(Running()) { SetRunning(call); }
  ~RunningCall() { SetRunning(outer_); }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  const char* outer_;
};

}  // namespace stall_watch

// The module as the server sees it: every event goes through here, so the
// watch can name the call a stall is in.
class CLogicGuard final : public ILogicEvent {
 public:
  explicit CLogicGuard(ILogicEvent* logic) : logic_(logic) {}
  ILogicEvent* module() const { return logic_; }

  void OnStart(ILogicCore* core) override {
    stall_watch::RunningCall call("OnStart");
    logic_->OnStart(core);
  }
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override {
    stall_watch::RunningCall call("OnClientMsg");
    logic_->OnClientMsg(core, conn_id, data, len);
  }
  void OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) override {
    stall_watch::RunningCall call("OnClientAccept");
    logic_->OnClientAccept(core, conn_id, ip, port);
  }
  void OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) override {
    stall_watch::RunningCall call("OnClientClose");
    logic_->OnClientClose(core, conn_id, ip, port);
  }
  void OnLineLoaded(ILogicCore* core, int line_id) override {
    stall_watch::RunningCall call("OnLineLoaded");
    logic_->OnLineLoaded(core, line_id);
  }
  void OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                       bool flag) override {
    stall_watch::RunningCall call("OnServerConnect");
    logic_->OnServerConnect(core, connector_id, ip, port, flag);
  }
  void OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) override {
    stall_watch::RunningCall call("OnHttpGet");
    logic_->OnHttpGet(core, url, ok, body);
  }
  void OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) override {
    stall_watch::RunningCall call("OnHttpPost");
    logic_->OnHttpPost(core, url, ok, body);
  }
  void OnObjectRestored(ILogicCore* core, int line_id, const char* name) override {
    stall_watch::RunningCall call("OnObjectRestored");
    logic_->OnObjectRestored(core, line_id, name);
  }
  void OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) override {
    stall_watch::RunningCall call("OnCustomMsg");
    logic_->OnCustomMsg(core, cmd, msg);
  }

 private:
  ILogicEvent* logic_;
};

class CStallWatch {
 public:
  // How often the loop beats, and how often the watch looks.
  static constexpr int kBeatMs = 100;
  // How long a stop signal waits for a stalled loop before the watch stops
  // the process itself.
  static constexpr int kStopWaitMs = 3000;

  // `stall_signal`: a signal the module asked to be sent to the main thread
  // at a stall (its stack dump), 0 for none.
  CStallWatch(int stall_warn_s, int stall_signal, COrderlyStop* stop);
  ~CStallWatch();
  CStallWatch(const CStallWatch&) = delete;
  CStallWatch& operator=(const CStallWatch&) = delete;

  // The heartbeat timer on the engine and the watch's thread.
  bool Start(INetWork* network);

 private:
  static void OnBeat(void* self, int timer_id, float elapsed);
  void Run();

  const int stall_warn_ms_;
  const int stall_signal_;
  COrderlyStop* stop_;
  pthread_t main_thread_;
  std::atomic<int64_t> beat_ms_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;
};
