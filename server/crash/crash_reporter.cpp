#include "server/crash/crash_reporter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// Failure codes of the dumps whose failure is not a fault signal.
constexpr int kPureVirtualCall = 3;
constexpr int kAllocationFailure = 4;
constexpr int kAbortSignal = 7;
constexpr int kInterruptSignal = 10;
constexpr int kTerminateSignal = 12;

// The handler's own depth is small; the rest is room for the C library.
constexpr size_t kAlternateStackSize = 256 << 10;

std::atomic<CCrashReporter*> g_reporter{nullptr};

// The crash lock: the id of the thread writing a dump, 0 when free. An atomic
// rather than a mutex so a signal handler may take it, and so the owner can
// tell that it failed again inside its own dump.
std::atomic<pid_t> g_crash_lock_owner{0};

// Takes the crash lock; false when the calling thread holds it already.
bool LockCrash(pid_t self) {
  for (;;) {
    pid_t expected = 0;
    if (g_crash_lock_owner.compare_exchange_strong(expected, self)) return true;
    if (expected == self) return false;
    // The holder ends the process once its dump is written.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void UnlockCrash() { g_crash_lock_owner.store(0); }

// A dump takes about the process's resident memory; one started with less
// room than that and this margin would take the file system's last free
// space from everything else on it.
constexpr unsigned long long kDumpMargin = 64ull << 20;

// Decimal text of `value` at the end of `out` (24 bytes); its start.
// Async-signal-safe.
[[maybe_unused]] const char* Decimal(unsigned long long value, char* out) {
  char* at = out + 23;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return at;
}

[[maybe_unused]] void WriteText(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ssize_t ignored = write(STDOUT_FILENO, text, n);
  (void)ignored;
}

// The process's resident bytes, from /proc/self/statm; 0 when unknown.
// Async-signal-safe.
[[maybe_unused]] unsigned long long ResidentBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = text;
  while (*p != '\0' && *p != ' ') ++p;  // the total size comes first
  while (*p == ' ') ++p;
  unsigned long long pages = 0;
  for (; *p >= '0' && *p <= '9'; ++p) pages = pages * 10 + static_cast<unsigned>(*p - '0');
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Whether the current directory's file system has room for a dump; when
// not, says so on the console. Async-signal-safe.
[[maybe_unused]] bool RoomForDump(const char* name) {
  struct statfs fs;
  if (statfs(".", &fs) != 0) return true;  // unknown: try
  const unsigned long long free_bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  const unsigned long long needed = ResidentBytes() + kDumpMargin;
  if (free_bytes >= needed) return true;
  char a[24], b[24];
  WriteText("The dump ");
  WriteText(name);
  WriteText(" was not started: ");
  WriteText(Decimal(free_bytes, a));
  WriteText(" bytes free, resident memory plus 64 MiB is ");
  WriteText(Decimal(needed, b));
  WriteText("\n");
  return false;
}

// Every failure ends here: dump under the crash lock, then end the process.
// Returns only when no reporter is installed.
void HandleFailure(CrashInfo info) {
  const pid_t self = CurrentThreadId();
  if (!LockCrash(self)) {
    // A second failure while this thread writes its dump: what is written
    // stays, the process ends as it would have.
    _exit(1);
  }
  CCrashReporter* reporter = g_reporter.load();
  if (reporter == nullptr) {
    UnlockCrash();
    return;
  }
  ucontext_t here;
  if (info.context == nullptr && getcontext(&here) == 0) info.context = &here;
  reporter->WriteDump(info, 0);
  _exit(1);
}

void OnFailureSignal(int signo, siginfo_t* siginfo, void* context) {
  const int saved_errno = errno;
  HandleFailure(CrashInfo{CCrashReporter::CodeForSignal(signo), signo, siginfo,
                          static_cast<const ucontext_t*>(context)});
  // No reporter: a fault returns to the faulting instruction, which meets the
  // handler Uninstall put back.
  errno = saved_errno;
}

void OnAllocationFailure() {
  HandleFailure(CrashInfo{kAllocationFailure, 0, nullptr, nullptr});
  throw std::bad_alloc();  // uninstalled meanwhile: what a missing handler does
}

// Unused in sanitizer builds, which set no handlers.
[[maybe_unused]] bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnFailureSignal;
}

}  // namespace

// The C++ runtime calls this for a call through a pure virtual entry of a
// vtable. It replaces the runtime's own, which cannot be hooked otherwise.
extern "C" void __cxa_pure_virtual() {
  HandleFailure(CrashInfo{kPureVirtualCall, 0, nullptr, nullptr});
  static const char kMessage[] = "pure virtual method called\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  (void)ignored;
  abort();
}

int CCrashReporter::CodeForSignal(int signo) {
  switch (signo) {
    case SIGABRT:
      return kAbortSignal;
    case SIGINT:
      return kInterruptSignal;
    case SIGTERM:
      return kTerminateSignal;
    default:
      return signo;
  }
}

void CCrashReporter::DumpNowAndExit(int signo) {
  HandleFailure(CrashInfo{CodeForSignal(signo), signo, nullptr, nullptr});
  _exit(1);
}

CCrashReporter* CCrashReporter::Install(bool stop_signals) {
  auto* reporter = new CCrashReporter();
#if !defined(WORKSHOP_SANITIZED)
  // Sanitizers keep fault handlers and terabytes of shadow mappings of their
  // own; a dump of that process would be neither possible nor useful.
  reporter->clock_.Prepare(time(nullptr));
  reporter->writer_.Prepare();
  reporter->SetAlternateStack();
  UnlockCrash();
  g_reporter.store(reporter);
  reporter->SetHandlers(stop_signals);
#else
  (void)stop_signals;
#endif
  return reporter;
}

void CCrashReporter::Uninstall(CCrashReporter* reporter) {
  if (reporter == nullptr) return;
#if !defined(WORKSHOP_SANITIZED)
  reporter->RestoreHandlers();
  // A dump in progress on another thread ends the process; its buffers must
  // not go away under it, so the reference goes only under the lock.
  if (LockCrash(CurrentThreadId())) {
    g_reporter.store(nullptr);
    UnlockCrash();
  }
  reporter->RestoreAlternateStack();
#endif
  delete reporter;
}

void CCrashReporter::SetHandlers(bool stop_signals) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!stop_signals && (kSignals[i] == SIGINT || kSignals[i] == SIGTERM)) continue;
    struct sigaction action = {};
    action.sa_sigaction = OnFailureSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A fault inside the dump must reach the handler again (which then ends
    // the process) rather than find its signal blocked, which kills at once.
    if (kSignals[i] != SIGINT && kSignals[i] != SIGTERM) action.sa_flags |= SA_NODEFER;
    // A Ctrl+C or SIGTERM must not cut a dump short on the thread writing it.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    previous_set_[i] = sigaction(kSignals[i], &action, &previous_[i]) == 0;
  }
  capture_.Install();
  previous_new_handler_ = std::set_new_handler(OnAllocationFailure);
  new_handler_set_ = true;
}

void CCrashReporter::RestoreHandlers() {
  if (new_handler_set_) std::set_new_handler(previous_new_handler_);
  new_handler_set_ = false;
  for (int i = 0; i < kSignalCount; ++i) {
    if (previous_set_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
    previous_set_[i] = false;
  }
  capture_.Uninstall();
}

bool CCrashReporter::CheckHandlers() const {
#if defined(WORKSHOP_SANITIZED)
  return true;  // nothing was set
#else
  for (int i = 0; i < kSignalCount; ++i) {
    if (!previous_set_[i]) continue;  // a signal left to its owner
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0 || !IsOurs(current)) return false;
  }
  return capture_.InPlace() && std::get_new_handler() == OnAllocationFailure;
#endif
}

bool CCrashReporter::WriteDump(const CrashInfo& info, pid_t thread_id) {
  char name[kMaxDumpName + 1];
  return WriteDump(info, thread_id, name, sizeof(name));
}

bool CCrashReporter::WriteDump(const CrashInfo& info, pid_t thread_id, char* name_out,
                               size_t size) {
  if (size > 0) name_out[0] = '\0';
#if defined(WORKSHOP_SANITIZED)
  (void)info;
  (void)thread_id;
  return false;
#else
  const pid_t self = CurrentThreadId();
  // Handlers call this holding the lock; a direct call takes it, so the
  // capture of the other threads is never run twice at once.
  const bool lock_here = g_crash_lock_owner.load() != self;
  if (lock_here) LockCrash(self);
  bool written = false;
  char name[kMaxDumpName + 1];
  if (FormatDumpName(name_, clock_.Now(), name, sizeof(name)) != 0) {
    if (size > 0) {
      size_t i = 0;
      for (; i + 1 < size && name[i] != '\0'; ++i) name_out[i] = name[i];
      name_out[i] = '\0';
    }
    if (!RoomForDump(name)) {
      if (lock_here) UnlockCrash();
      return false;
    }
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      written = writer_.Write(fd, info, thread_id != 0 ? thread_id : self, &capture_);
      written = close(fd) == 0 && written;
    }
  }
  if (lock_here) UnlockCrash();
  return written;
#endif
}

bool CCrashReporter::SetAlternateStack() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = kAlternateStackSize + page;
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  // A guard page below: overflowing the handler's stack faults instead of
  // writing over whatever lies beneath.
  mprotect(stack, page, PROT_NONE);
  stack_t ours = {};
  ours.ss_sp = static_cast<char*>(stack) + page;
  ours.ss_size = kAlternateStackSize;
  if (sigaltstack(&ours, &previous_alternate_stack_) != 0) {
    munmap(stack, size);
    return false;
  }
  alternate_stack_ = stack;
  alternate_stack_size_ = size;
  return true;
}

void CCrashReporter::RestoreAlternateStack() {
  if (alternate_stack_ == nullptr) return;
  // Only the stack set by Install is taken away; one set since stays.
  stack_t current;
  const size_t guard = alternate_stack_size_ - kAlternateStackSize;
  if (sigaltstack(nullptr, &current) == 0 &&
      current.ss_sp == static_cast<char*>(alternate_stack_) + guard) {
    if ((previous_alternate_stack_.ss_flags & SS_DISABLE) != 0) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    } else {
      sigaltstack(&previous_alternate_stack_, nullptr);
    }
  }
  munmap(alternate_stack_, alternate_stack_size_);
  alternate_stack_ = nullptr;
}
