#include "server/crash/crash_threads.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// glibc keeps the first real-time signals for itself and hands out the rest
// from SIGRTMIN; this one is far enough from both ends to be left alone by
// libraries that take "the first free" or "the last" signal.
constexpr int kSignalAboveRtMin = 7;

// An answer takes microseconds; a thread that has not answered in this time
// has the signal blocked or is stuck, and the dump goes on without it.
constexpr long kAnswerWaitMs = 500;
// Threads hold still at most this long, in case the writer can never release
// them; a longer dump then sees memory that may still change.
constexpr long kHoldLimitMs = 120000;

enum SlotState { kFree, kAsked, kWriting, kAnswered, kAbandoned };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> tid{0};
  ThreadRegs regs;
};

// Static storage: a signal that arrives late may still write its slot, so
// the slots must outlive every reporter.
Slot g_slots[CThreadCapture::kMaxThreads];
std::atomic<int> g_slot_count{0};
std::atomic<int> g_hold{0};

long MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long ms) {
  struct timespec pause = {0, ms * 1000000};
  nanosleep(&pause, nullptr);
}

void OnCaptureSignal(int, siginfo_t*, void* raw_context) {
  const int saved_errno = errno;
  const pid_t self = CurrentThreadId();
  const int count = g_slot_count.load();
  for (int i = 0; i < count; ++i) {
    Slot& slot = g_slots[i];
    if (slot.tid.load() != self) continue;
    int asked = kAsked;
    if (!slot.state.compare_exchange_strong(asked, kWriting)) break;
    RegsFromContext(*static_cast<const ucontext_t*>(raw_context), self, &slot.regs);
    slot.state.store(kAnswered);
    const long give_up = MonotonicMs() + kHoldLimitMs;
    while (g_hold.load() != 0 && MonotonicMs() < give_up) SleepMs(1);
    break;
  }
  errno = saved_errno;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

pid_t ParseTid(const char* name) {
  pid_t tid = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    tid = tid * 10 + (*p - '0');
  }
  return tid;
}

// Registers a slot for `tid` and signals it; false when no slot is left.
bool Ask(pid_t tid) {
  const int index = g_slot_count.load();
  if (index >= CThreadCapture::kMaxThreads) return false;
  Slot& slot = g_slots[index];
  slot.tid.store(tid);
  slot.state.store(kAsked);
  g_slot_count.store(index + 1);
  if (syscall(SYS_tgkill, getpid(), tid, CThreadCapture::Signal()) != 0) {
    slot.state.store(kAbandoned);  // the thread ended meanwhile
  }
  return true;
}

void AskAllBut(pid_t self) {
  static char entries[8192];
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
      at += entry->d_reclen;
      const pid_t tid = ParseTid(entry->d_name);
      if (tid > 0 && tid != self && !Ask(tid)) {
        close(dir);
        return;
      }
    }
  }
  close(dir);
}

bool Pending(int state) { return state == kAsked || state == kWriting; }

void WaitForAnswers(int count) {
  const long give_up = MonotonicMs() + kAnswerWaitMs;
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < count; ++i) waiting = waiting || Pending(g_slots[i].state.load());
    if (!waiting) return;
    if (MonotonicMs() >= give_up) break;
    SleepMs(1);
  }
  // Too late: a thread that has not begun to answer must not begin now; one
  // that is writing its slot finishes within moments.
  for (int i = 0; i < count; ++i) {
    int asked = kAsked;
    g_slots[i].state.compare_exchange_strong(asked, kAbandoned);
  }
  for (int i = 0; i < count; ++i) {
    while (g_slots[i].state.load() == kWriting) SleepMs(1);
  }
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void RegsFromContext(const ucontext_t& context, pid_t tid, ThreadRegs* out) {
  const greg_t* g = context.uc_mcontext.gregs;
  user_regs_struct& r = out->regs;
  std::memset(&r, 0, sizeof(r));
  r.r15 = g[REG_R15];
  r.r14 = g[REG_R14];
  r.r13 = g[REG_R13];
  r.r12 = g[REG_R12];
  r.rbp = g[REG_RBP];
  r.rbx = g[REG_RBX];
  r.r11 = g[REG_R11];
  r.r10 = g[REG_R10];
  r.r9 = g[REG_R9];
  r.r8 = g[REG_R8];
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.rsi = g[REG_RSI];
  r.rdi = g[REG_RDI];
  r.orig_rax = static_cast<unsigned long long>(-1);  // not inside a system call
  r.rip = g[REG_RIP];
  r.eflags = g[REG_EFL];
  r.rsp = g[REG_RSP];
  // Segment selectors: cs, gs, fs, ss in 16-bit fields. getcontext leaves
  // them zero; user code always runs with the 64-bit selectors.
  const unsigned long long selectors = g[REG_CSGSFS];
  r.cs = selectors & 0xffff;
  r.gs = (selectors >> 16) & 0xffff;
  r.fs = (selectors >> 32) & 0xffff;
  r.ss = (selectors >> 48) & 0xffff;
  if (r.cs == 0) r.cs = 0x33;
  if (r.ss == 0) r.ss = 0x2b;
  // Thread-local storage: the debugger needs the thread's fs base for it.
  unsigned long fs_base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &fs_base);
  r.fs_base = fs_base;
  out->tid = tid;
  // The signal frame's FPU area begins with the 512-byte FXSAVE layout.
  out->has_fpregs = context.uc_mcontext.fpregs != nullptr;
  if (out->has_fpregs) {
    static_assert(sizeof(*context.uc_mcontext.fpregs) == sizeof(out->fpregs), "FXSAVE layout");
    std::memcpy(&out->fpregs, context.uc_mcontext.fpregs, sizeof(out->fpregs));
  } else {
    std::memset(&out->fpregs, 0, sizeof(out->fpregs));
  }
}

int CThreadCapture::Signal() { return SIGRTMIN + kSignalAboveRtMin; }

bool CThreadCapture::Install() {
  struct sigaction action = {};
  action.sa_sigaction = OnCaptureSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // Nothing may interrupt a thread while it holds still for the writer.
  sigfillset(&action.sa_mask);
  installed_ = sigaction(Signal(), &action, &previous_) == 0;
  return installed_;
}

void CThreadCapture::Uninstall() {
  if (installed_) sigaction(Signal(), &previous_, nullptr);
  installed_ = false;
}

bool CThreadCapture::InPlace() const {
  struct sigaction current;
  return installed_ && sigaction(Signal(), nullptr, &current) == 0 &&
         (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnCaptureSignal;
}

int CThreadCapture::Capture(pid_t self, ThreadRegs* out, int max) {
  g_slot_count.store(0);
  g_hold.store(1);
  AskAllBut(self);
  const int count = g_slot_count.load();
  WaitForAnswers(count);
  int answered = 0;
  for (int i = 0; i < count && answered < max; ++i) {
    if (g_slots[i].state.load() == kAnswered) out[answered++] = g_slots[i].regs;
  }
  return answered;
}

void CThreadCapture::Release() { g_hold.store(0); }
