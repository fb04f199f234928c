// Registers of the process's threads for the crash dump. The failing thread's
// come from its signal context; every other thread is sent a reserved
// real-time signal whose handler stores its own context in a preallocated
// slot and then holds the thread still until the dump is written, so memory
// does not change under the writer.
// Owned by the crash reporter. Install/Uninstall: the installing thread;
// Capture/Release: the one thread that holds the crash lock.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/user.h>
#include <ucontext.h>

#if !defined(__x86_64__)
#error "The crash reporter writes x86_64 core files only; port the register mapping first."
#endif

struct ThreadRegs {
  pid_t tid;
  user_regs_struct regs;
  user_fpregs_struct fpregs;
  bool has_fpregs;
};

// Fills `out` from `context`, taken on the calling thread (a signal context
// or getcontext). Async-signal-safe.
void RegsFromContext(const ucontext_t& context, pid_t tid, ThreadRegs* out);

// The calling thread's kernel id. Async-signal-safe.
pid_t CurrentThreadId();

class CThreadCapture {
 public:
  // More threads than this are left out of the dump.
  static constexpr int kMaxThreads = 256;

  // Sets the capture signal's handler, keeping the previous one.
  // False when the signal cannot be handled.
  bool Install();
  // Puts the previous handler back.
  void Uninstall();
  // Whether the capture signal's handler is still ours.
  bool InPlace() const;

  // Asks every thread but `self` for its registers and waits (bounded) for
  // the answers; threads that do not answer in time are left out. Stores up
  // to `max` answers in `out` and returns their number. The answering threads
  // stay stopped until Release. Async-signal-safe.
  int Capture(pid_t self, ThreadRegs* out, int max);
  // Lets the threads stopped by Capture go on.
  void Release();

  static int Signal();

 private:
  struct sigaction previous_ = {};
  bool installed_ = false;
};
