// Crash reporter: when the process fails in a way it cannot recover from (a
// fault signal, a pure virtual call, an allocation failure, an abort) or is
// told to stop (SIGINT, SIGTERM), writes an ELF core dump of the process into
// the current directory, "[workshop]DUMP<local time>.dmp", and ends the
// process with exit code 1. `gdb <executable> <dump>` opens the dump.
// A dump holds the pages the process holds, the untouched rest being holes
// of a sparse file; it is started only when the file system has room for
// it, and one that could not be written whole is removed. Of the dumps in
// the directory the newest `dumps_kept` stay (PruneDumps).
// One instance, owned by the entry function from Install to Uninstall.
// Install, Uninstall and CheckHandlers: the main thread; the handlers run on
// whichever thread fails, one at a time under the process-wide crash lock.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <new>

#include "server/crash/crash_clock.h"
#include "server/crash/crash_dump_writer.h"
#include "server/crash/crash_threads.h"

class CCrashReporter {
 public:
  // Creates the reporter, makes it the process-wide one and sets all
  // handlers, keeping the previous ones. The alternate signal stack, on which
  // a stack overflow is still caught, is the calling thread's.
  // In a sanitizer build it sets no handler: the sanitizer's report stands in.
  // With `stop_signals` false SIGINT and SIGTERM are left alone: a process
  // that stops in order handles them itself (and may end through
  // DumpNowAndExit).
  // REQUIRES: no reporter installed.
  static CCrashReporter* Install(bool stop_signals = true);

  // Puts the previous handlers back and destroys the reporter.
  // REQUIRES: called on the thread that called Install.
  static void Uninstall(CCrashReporter* reporter);

  // Writes one dump; `thread_id` 0 means the calling thread failed. True when
  // the whole dump was written. Async-signal-safe.
  bool WriteDump(const CrashInfo& info, pid_t thread_id);
  // The same, giving the dump file's name in `name` (`size` bytes; "" when
  // none could be formed).
  bool WriteDump(const CrashInfo& info, pid_t thread_id, char* name, size_t size);

  // The failure code a dump records for a signal: 10 SIGINT, 12 SIGTERM,
  // 13 SIGQUIT, 16 SIGUSR1 (a dump asked for while the server runs), 7
  // SIGABRT, the signal's number otherwise.
  static int CodeForSignal(int signo);

  // How many dumps PruneDumps keeps; 0 keeps every one. Default 10.
  static constexpr int kDefaultDumpsKept = 10;
  void SetDumpsKept(int count);
  int dumps_kept() const { return dumps_kept_.load(); }
  // Removes the oldest dumps of this reporter's name pattern from the
  // current directory until `dumps_kept` are left, calling `removed` with
  // each removed file's name. Returns how many went. Async-signal-safe
  // (`removed` must be too where it runs in a handler).
  int PruneDumps(void (*removed)(void* context, const char* name), void* context);
  // Writes the dump of a stop signal through the installed reporter at once,
  // without waiting for other threads to settle, and ends the process with
  // exit code 1 (also when there is no reporter). Async-signal-safe.
  [[noreturn]] static void DumpNowAndExit(int signo);

  // Whether every handler Install set is still the reporter's. Code that
  // runs after the installation (libraries, for instance) may replace signal
  // handlers without knowing; start-up calls this to find out.
  bool CheckHandlers() const;

 private:
  static constexpr int kSignalCount = 7;
  // Fault signals first: they are the ones a second fault may bring again.
  static constexpr int kSignals[kSignalCount] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                                 SIGABRT, SIGINT, SIGTERM};

  CCrashReporter() = default;
  ~CCrashReporter() = default;
  void SetHandlers(bool stop_signals);
  void RestoreHandlers();
  bool SetAlternateStack();
  void RestoreAlternateStack();

  const char* name_ = "workshop";  // the first part of the dump file name
  std::atomic<int> dumps_kept_{kDefaultDumpsKept};
  CCrashClock clock_;
  CDumpWriter writer_;
  CThreadCapture capture_;

  struct sigaction previous_[kSignalCount] = {};
  bool previous_set_[kSignalCount] = {};
  std::new_handler previous_new_handler_ = nullptr;
  bool new_handler_set_ = false;

  void* alternate_stack_ = nullptr;
  size_t alternate_stack_size_ = 0;
  stack_t previous_alternate_stack_ = {};
};
