#include "server/stall_watch.h"

#include <signal.h>

#include <chrono>

#include "base/log.h"
#include "network/network.h"
#include "server/orderly_stop.h"

namespace stall_watch {
namespace {

std::atomic<const char*> g_running{nullptr};

}  // namespace

void SetRunning(const char* call) { g_running.store(call, std::memory_order_relaxed); }
const char* Running() { return g_running.load(std::memory_order_relaxed); }

}  // namespace stall_watch

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CStallWatch::CStallWatch(int stall_warn_s, int stall_signal, COrderlyStop* stop)
    : stall_warn_ms_(stall_warn_s * 1000),
      stall_signal_(stall_signal),
      stop_(stop),
      main_thread_(pthread_self()) {}

CStallWatch::~CStallWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CStallWatch::Start(INetWork* network) {
  beat_ms_.store(NowMs());
  if (network == nullptr || network->CreateTimer(kBeatMs, &CStallWatch::OnBeat, this) < 0) {
    return false;
  }
  thread_ = std::thread(&CStallWatch::Run, this);
  return true;
}

void CStallWatch::OnBeat(void* self, int /*timer_id*/, float /*elapsed*/) {
  static_cast<CStallWatch*>(self)->beat_ms_.store(NowMs());
}

void CStallWatch::Run() {
  int64_t reported_beat = -1;  // the beat whose stall was reported
  int64_t stop_seen_ms = -1;   // when a stop signal was first seen waiting
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kBeatMs));
    if (quit_) break;
    const int64_t now = NowMs();
    const int64_t beat = beat_ms_.load();
    // A beat is due every kBeatMs; one that is late by more than a beat's
    // time means a pass has run that long.
    const int64_t stalled_ms = now - beat - kBeatMs;
    if (stalled_ms >= stall_warn_ms_ && beat != reported_beat) {
      reported_beat = beat;
      const char* call = stall_watch::Running();
      LOG_ERROR(
          "CStallWatch::Run", "main loop stalled for ", stalled_ms,
          " ms, running: ", call != nullptr ? call : "no module call",
          stall_signal_ != 0 && call != nullptr ? ", the script's stack follows on stderr" : "");
      if (stall_signal_ != 0 && call != nullptr) pthread_kill(main_thread_, stall_signal_);
    }
    // The loop acts on a stop signal at its next pass; a loop that cannot
    // would leave a service manager only its SIGKILL.
    const int signo = COrderlyStop::PendingSignal();
    if (signo == 0 || stalled_ms < kBeatMs) {
      stop_seen_ms = -1;
      continue;
    }
    if (stop_seen_ms < 0) stop_seen_ms = now;
    if (now - stop_seen_ms >= kStopWaitMs && stop_ != nullptr) {
      const char* call = stall_watch::Running();
      LOG_ERROR("CStallWatch::Run", "stop signal not acted on for ", now - stop_seen_ms,
                " ms, the main loop is stalled in: ", call != nullptr ? call : "no module call",
                "; stopping without it");
      lock.unlock();
      stop_->StopStalled(signo);
    }
  }
}
