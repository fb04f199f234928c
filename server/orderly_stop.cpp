/*
 * Ends the process on a stop signal, after saving what it can. The handler just notes the signal
 * and writes a byte to a pipe; the event loop sees the pipe readable and runs Stop outside signal
 * context. Stop queues the unsaved state, waits for the file writer and hands over to FinishStop,
 * which exits. StopStalled is the shorter way for a loop that does not respond, and g_dumping
 * decides which of the two ends the process. Install must come before Watch, which needs the pipe.
 */
#include "server/orderly_stop.h"

#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "network/network.h"
#include "server/core/operate_core.h"
#include "server/crash/crash_reporter.h"
#include "server/services/orderid.h"
#include "server/signal_actions.h"
#include "server/workshop.h"
#include "server/writer/file_writer.h"
#include "tools/thunk.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr size_t kStopCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
// After the dump, the time its log line gets to reach the log file.
constexpr int kLastLineMs = 1000;

// The handler's state; plain atomics so a handler may touch them.
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_signal{0};  // the first stop signal, 0 before it
// Set once the stop writes its dump: a further signal then leaves it to end
// the process rather than cut it short or start a second one.
std::atomic<bool> g_dumping{false};
// Set once the loop's stop has begun: the stall watch leaves it alone.
std::atomic<bool> g_stopping{false};
// Set while the stop waits for the writer to make the acknowledged records
// durable: a second signal then only cuts that wait short (g_cut).
std::atomic<bool> g_waiting_durable{false};
std::atomic<bool> g_cut{false};
// [main] stop_dump: whether a stop, a cut-short one too, writes a dump.
std::atomic<bool> g_stop_dump{true};
// What Install replaced, at the same index as in kStopSignals; Uninstall puts it back.
struct sigaction g_previous[kStopCount];

const char* SignalName(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGQUIT ? "SIGQUIT" : "SIGTERM";
}

// Whether the writer performed everything queued before `limit_ms` passed.
bool WaitForWriter(const IFileWriter* writer, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // No writer counts as settled. Idle is asked before the clock, so a writer that finishes right
  // at the limit still succeeds.
  while (writer != nullptr && !writer->Idle()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Returns how many records are still not durable, 0 for success or no writer. The target is fixed
// on entry, so records accepted later do not prolong the wait. `now_ms` replaces the clock for the
// limit and the log lines, but the sleep between rounds stays real.
uint64_t WaitForDurable(IFileWriter* writer, int limit_s, const std::atomic<bool>* cut,
                        int64_t (*now_ms)()) {
  if (writer == nullptr) return 0;
  const uint64_t target = writer->AcceptedRecords();
  auto left = [writer, target] {
    const uint64_t durable = writer->DurableRecords();
    // The figures are unsigned, so a writer already past the target must give 0 rather than wrap:
    // target 120 with 100 durable leaves 20, with 125 durable leaves 0.
    return durable >= target ? 0 : target - durable;
  };
  auto steady = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto now = [now_ms, &steady] { return now_ms != nullptr ? now_ms() : steady(); };
  const int64_t start = now();
  int64_t next_line = start + 1000;
  writer->RequestSync();
  if (left() != 0) {
    LOG_INFO("COrderlyStop::Stop", "waiting for the file writer, records left:", left(),
             ",stop_wait_s:", limit_s);
  }
  while (left() != 0) {
    const int64_t at = now();
    if (cut != nullptr && cut->load()) {
      const WriterFigures f = writer->Figures();
      LOG_ERROR("COrderlyStop::Stop",
                "stop wait cut short by a second signal, records left:", left(),
                ",files behind:", f.files_pending, ",queued bytes:", f.queued_bytes);
      // Counted anew, so the result can be lower than the number just logged.
      return left();
    }
    // Widened before multiplying, as a limit above 2147483 seconds would overflow int. With a
    // limit of 0 the first round gives up if records are left.
    if (at - start >= static_cast<int64_t>(limit_s) * 1000) {
      const WriterFigures f = writer->Figures();
      LOG_ERROR("COrderlyStop::Stop", "stop wait limit reached, records left:", left(),
                ",files behind:", f.files_pending, ",queued bytes:", f.queued_bytes,
                ",stop_wait_s:", limit_s);
      return left();
    }
    if (at >= next_line) {
      // Steps from the planned time, not from now, which keeps the lines on whole seconds. After a
      // jump to 3200 ms the next three rounds each log a line, until next_line stands at 4000.
      next_line += 1000;
      LOG_INFO("COrderlyStop::Stop", "waiting for the file writer, records left:", left(),
               ",waited_s:", (at - start) / 1000);
    }
    writer->RequestSync();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LOG_INFO("COrderlyStop::Stop", "file writer durable, records:", target,
           ",waited_ms:", now() - start);
  return 0;
}

// The order matters: the event goes before the descriptor it watches, and the old handlers return
// before the pipe closes, or a signal could write to a closed or reused descriptor. A second call
// stops at installed_.
void COrderlyStop::Uninstall() {
  watch_.reset();
  if (!installed_) return;
  installed_ = false;
  for (size_t i = 0; i < kStopCount; ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  close(g_pipe_read.exchange(-1));
  close(g_pipe_write.exchange(-1));
  g_signal.store(0);
}

bool COrderlyStop::Install() {
  int fds[2];
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the read loop in
  // OnPipe ends when the pipe is empty.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  g_pipe_read.store(fds[0]);
  g_pipe_write.store(fds[1]);
  // The pipe and flags are set before the handlers go in, since a signal may arrive right after
  // the first sigaction.
  g_signal.store(0);
  g_dumping.store(false);
  g_waiting_durable.store(false);
  g_cut.store(false);
  for (size_t i = 0; i < kStopCount; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kStopSignals[i], &action, &g_previous[i]);
  }
  installed_ = true;
  return true;
}

void COrderlyStop::OnSignal(int signo) {
  int first = 0;
  // The first signal swaps 0 for its number and goes on to wake the loop. A later one fails the
  // swap: it is ignored during the dump, cuts the durable wait short, and otherwise ends the
  // process from here. So SIGTERM followed by SIGINT during the wait sets g_cut and leaves
  // g_signal at SIGTERM.
  if (!g_signal.compare_exchange_strong(first, signo)) {
    if (g_dumping.load()) return;
    if (g_waiting_durable.load()) {
      g_cut.store(true);
      return;
    }
    // _exit skips the exit handlers and stdio flushing, which are not allowed in a signal handler.
    if (!g_stop_dump.load()) _exit(1);
    CCrashReporter::DumpNowAndExit(signo);
  }
  // The interrupted code may be about to read errno, which write can change.
  const int saved_errno = errno;
  const char byte = 1;
  ssize_t ignored = write(g_pipe_write.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void COrderlyStop::SetStopDump(bool dump) { g_stop_dump.store(dump); }

// Gives 0 again once Stop has begun, although g_signal keeps its number.
int COrderlyStop::PendingSignal() { return g_stopping.load() ? 0 : g_signal.load(); }

void COrderlyStop::StopStalled(int signo) {
  bool dumping = false;
  // The loop may have come back and begun its own stop meanwhile.
  if (!g_dumping.compare_exchange_strong(dumping, true)) {
    // pause returns after a handled signal, hence the loop; this thread stays parked until the
    // other one calls _exit.
    for (;;) pause();
  }
  LOG_ERROR("COrderlyStop::Stop", "stop signal received:", SignalName(signo),
            ", the main loop is stalled: changed objects and order ids not saved");
  // Lets the writer finish what is already queued; nothing new is saved on this path.
  if (!WaitForWriter(writer_, kSettleMs)) {
    LOG_ERROR("COrderlyStop::Stop", "file writer not settled after ms:", kSettleMs);
  }
  FinishStop(signo);
}

// `server` must not be null. It is remembered even when false is returned for a missing event base
// or pipe.
bool COrderlyStop::Watch(CWorkshop* server) {
  server_ = server;
  INetWork* network = server->network();
  event_base* base = network != nullptr ? network->GetEventBase() : nullptr;
  if (base == nullptr || g_pipe_read.load() < 0) return false;
  watch_.reset(event_new(base, g_pipe_read.load(), EV_READ | EV_PERSIST,
                         Thunk<&COrderlyStop::OnPipe>::ContextLast, this));
  return watch_ != nullptr && event_add(watch_.get(), nullptr) == 0;
}

void COrderlyStop::OnPipe(evutil_socket_t fd, short /*what*/) {
  char bytes[16];
  // The event fires for as long as bytes remain, so the pipe is emptied first. The byte carries no
  // meaning; the signal number comes from g_signal.
  while (read(fd, bytes, sizeof(bytes)) > 0) {
  }
  const int signo = g_signal.load();
  if (signo != 0) Stop(signo);
}

void COrderlyStop::Stop(int signo) {
  g_stopping.store(true);
  LOG_INFO("COrderlyStop::Stop", "stop signal received:", SignalName(signo));
  FlushSuppressedLogLines(true);
  int stop_wait_s = kDefaultStopWaitS;
  if (server_ != nullptr) {
    // Both saves must precede WaitForDurable, which takes its target from the records accepted by
    // then.
    server_->core()->WriteChangedObjects();
    server_->order_id().SaveFile();
    stop_wait_s = server_->config().stop_wait_s;
  }
  // Only between these two stores does a second signal shorten the wait instead of ending the
  // process.
  g_waiting_durable.store(true);
  WaitForDurable(writer_, stop_wait_s, &g_cut, nullptr);
  g_waiting_durable.store(false);
  // Skipped after a cut, but a wait that ran into its limit still gets this extra time.
  if (!g_cut.load() && !WaitForWriter(writer_, kSettleMs)) {
    LOG_ERROR("COrderlyStop::Stop", "file writer not settled after ms:", kSettleMs);
  }
  // The watch of a stalled loop may be writing the dump already.
  bool dumping = false;
  if (!g_dumping.compare_exchange_strong(dumping, true)) {
    for (;;) pause();
  }
  FinishStop(signo);
}

// Does not return, and the exit status is 1 with or without a dump.
void COrderlyStop::FinishStop(int signo) {
  if (g_stop_dump.load()) {
    WriteStopDump(signo);
  } else {
    LOG_INFO("COrderlyStop::Stop", "no dump written: [main] stop_dump = 0");
  }
  WaitForWriter(writer_, kLastLineMs);
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(stdout);
  _exit(1);
}

void COrderlyStop::WriteStopDump(int signo) {
  char name[kMaxDumpName + 1] = {};
  ucontext_t here;
  // There is no fault address or handler context here, so the dump gets this thread's own
  // registers, or a null context if getcontext fails.
  const CrashInfo info{CCrashReporter::CodeForSignal(signo), signo, nullptr,
                       getcontext(&here) == 0 ? &here : nullptr};
  if (reporter_ != nullptr && reporter_->WriteDump(info, 0, name, sizeof(name))) {
    LOG_INFO("COrderlyStop::Stop", "dump written:", name);
    // Runs after a successful write only, so a failed dump does not cost an older one.
    PruneDumpsLogged(reporter_);
  } else {
    LOG_ERROR("COrderlyStop::Stop", "dump not written:", name);
  }
}
