// The orderly stop on SIGINT, SIGTERM or SIGQUIT. The signal handler only records the
// signal and wakes the main loop through a pipe the engine watches; the loop
// then queues what the server still owes the disk, waits until the writer
// has made it durable (at most [main] stop_wait_s), writes the dump and ends
// the process with exit code 1. A second stop signal during that wait cuts
// it short (the records left are logged); at any other time it ends the
// process at once with the dump.
// Ownership: one per process, owned by the entry function; it owns the pipe
// and its engine event, not the server or the reporter.
// Thread: the main thread; the handler runs on whichever thread the signal
// reaches.
#pragma once

#include <event2/event.h>
#include <event2/util.h>
#include <stdint.h>

#include <atomic>

#include "tools/unique_handle.h"

class CCrashReporter;
class CWorkshop;
class IFileWriter;

// Waits until every snapshot and removal `writer` accepted before the call
// is durable, for at most `limit_s` seconds, with an INFO line of the
// records left each second; stops early once `*cut` is set. At the limit or
// the cut it logs what is left unwritten. Returns the records left (0: all
// durable). `now_ms` null: the monotonic clock.
uint64_t WaitForDurable(IFileWriter* writer, int limit_s, const std::atomic<bool>* cut,
                        int64_t (*now_ms)());

class COrderlyStop {
 public:
  // [main] stop_wait_s unless configured.
  static constexpr int kDefaultStopWaitS = 60;
  // The longest wait for the writer before the dump.
  static constexpr int kSettleMs = 5000;

  // `writer` is the one the stop waits for before the dump.
  COrderlyStop(CCrashReporter* reporter, IFileWriter* writer)
      : reporter_(reporter), writer_(writer) {}
  ~COrderlyStop() { Uninstall(); }
  COrderlyStop(const COrderlyStop&) = delete;
  COrderlyStop& operator=(const COrderlyStop&) = delete;

  // Makes the pipe and sets the handlers; a signal from now on is kept until
  // the loop watches. REQUIRES: one instance installed at a time.
  bool Install();
  // Puts the previous handlers back and closes the pipe (a failed start,
  // whose loop never watches it).
  void Uninstall();
  // Watches the pipe on the started server's engine.
  bool Watch(CWorkshop* server);
  // The stop itself, for the signal `signo`. Never returns.
  [[noreturn]] void Stop(int signo);
  // [main] stop_dump: false leaves out the dump of a stop (crashes still
  // write theirs). Default true.
  static void SetStopDump(bool dump);
  // The first stop signal received, 0 before one and once the loop's own
  // stop has begun.
  static int PendingSignal();
  // The stop of a process whose main loop is stalled, from another thread:
  // the loop's part (the changed objects, the order ids) is left out, as it
  // belongs to the thread that is stuck; the writer is waited for, the dump
  // written. Never returns.
  [[noreturn]] void StopStalled(int signo);

 private:
  static void OnSignal(int signo);
  // The engine's callback for the pipe becoming readable.
  void OnPipe(evutil_socket_t fd, short what);
  // The stop's dump, its log line and the retention of the dumps.
  void WriteStopDump(int signo);
  // The end both stops share: the dump (unless [main] stop_dump = 0), the
  // writer given time for the last lines, exit code 1.
  [[noreturn]] void FinishStop(int signo);

  CCrashReporter* reporter_;
  IFileWriter* writer_;
  CWorkshop* server_ = nullptr;
  UniqueHandle<event, event_free> watch_;
  bool installed_ = false;
};
