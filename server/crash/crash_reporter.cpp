#include "server/crash/crash_reporter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Failure codes of the dumps whose failure is not a fault signal.
constexpr int kPureVirtualCall = 3;
constexpr int kAllocationFailure = 4;
constexpr int kAbortSignal = 7;
constexpr int kInterruptSignal = 10;
constexpr int kTerminateSignal = 12;
constexpr int kQuitSignal = 13;
constexpr int kDumpRequest = 16;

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

// A dump is started only with this much room left over after it: the other
// files on the file system (the log among them) still need some.
constexpr unsigned long long kDumpReserve = 8ull << 20;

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

// Whether the current directory's file system has room for a dump of
// `size` bytes; when not, says so on the console. Async-signal-safe.
[[maybe_unused]] bool RoomForDump(const char* name, unsigned long long size) {
  struct statfs fs;
  if (statfs(".", &fs) != 0) return true;  // unknown: try
  const unsigned long long free_bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  if (free_bytes >= size + kDumpReserve) return true;
  char a[24], b[24];
  WriteText("The dump ");
  WriteText(name);
  WriteText(" was not started: ");
  WriteText(Decimal(free_bytes, a));
  WriteText(" bytes free, the dump takes ");
  WriteText(Decimal(size, b));
  WriteText(" bytes and 8 MiB are to stay free\n");
  return false;
}

// The console line of a dump removed while the process fails: the log file
// is out of reach by then.
[[maybe_unused]] void SayRemoved(void* context, const char* name) {
  char kept[24];
  WriteText("INFO, (CCrashReporter::PruneDumps) dump removed, dumps_kept:");
  WriteText(Decimal(static_cast<unsigned long long>(*static_cast<const int*>(context)), kept));
  WriteText(", file:");
  WriteText(name);
  WriteText("\n");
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
  if (reporter->WriteDump(info, 0)) {
    int kept = reporter->dumps_kept();
    reporter->PruneDumps(SayRemoved, &kept);
  }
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
    case SIGQUIT:
      return kQuitSignal;
    case SIGUSR1:
      return kDumpRequest;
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
    // The calling thread's registers are taken here, in the frame that
    // stays until the dump is written.
    CrashInfo failure = info;
    ucontext_t here;
    if (failure.context == nullptr && (thread_id == 0 || thread_id == self) &&
        getcontext(&here) == 0) {
      failure.context = &here;
    }
    // The size is known once the other threads stand still, before a byte
    // is written.
    const uint64_t dump_size = writer_.Begin(failure, thread_id != 0 ? thread_id : self, &capture_);
    if (RoomForDump(name, dump_size)) {
      // A file size limit must fail the write, not end the process with half
      // a dump.
      struct sigaction ignore = {}, previous;
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      const bool ignoring = sigaction(SIGXFSZ, &ignore, &previous) == 0;
      const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        written = writer_.WriteTo(fd);
        written = close(fd) == 0 && written;
        // Half a dump opens in no debugger and only takes the room.
        if (!written) {
          unlink(name);
          WriteText("The dump ");
          WriteText(name);
          WriteText(" could not be written whole and was removed\n");
        }
      }
      if (ignoring) sigaction(SIGXFSZ, &previous, nullptr);
    }
    writer_.End();
  }
  if (lock_here) UnlockCrash();
  return written;
#endif
}

void CCrashReporter::SetDumpsKept(int count) { dumps_kept_.store(count < 0 ? 0 : count); }

namespace {

// "[<name>]DUMP<digits>.dmp". Async-signal-safe.
bool IsDumpName(const char* file, const char* name) {
  const char* p = file;
  if (*p++ != '[') return false;
  for (const char* n = name; *n != '\0'; ++n, ++p) {
    if (*p != *n) return false;
  }
  for (const char* t = "]DUMP"; *t != '\0'; ++t, ++p) {
    if (*p != *t) return false;
  }
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits) return false;
  return p[0] == '.' && p[1] == 'd' && p[2] == 'm' && p[3] == 'p' && p[4] == '\0';
}

struct linux_dirent64_head {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

}  // namespace

int CCrashReporter::PruneDumps(void (*removed)(void* context, const char* name), void* context) {
  const int keep = dumps_kept_.load();
  if (keep <= 0) return 0;
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  // One dump at a time, the oldest: no list to keep, so this runs inside a
  // signal handler too. There are rarely more than `keep` + 1.
  int removed_count = 0;
  for (;;) {
    if (lseek(dir, 0, SEEK_SET) != 0) break;
    int count = 0;
    char oldest[kMaxDumpName + 1] = {};
    struct timespec oldest_time = {};
    alignas(8) char entries[8192];
    for (;;) {
      const long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const linux_dirent64_head*>(entries + at);
        at += entry->d_reclen;
        if (!IsDumpName(entry->d_name, name_)) continue;
        struct stat st;
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
          continue;
        }
        size_t length = 0;
        while (entry->d_name[length] != '\0') ++length;
        if (length > kMaxDumpName) continue;
        ++count;
        // Oldest by the time it was written; the name (its start time) breaks
        // a tie.
        const struct timespec& written = st.st_mtim;
        const bool older =
            count == 1 || written.tv_sec < oldest_time.tv_sec ||
            (written.tv_sec == oldest_time.tv_sec && written.tv_nsec < oldest_time.tv_nsec) ||
            (written.tv_sec == oldest_time.tv_sec && written.tv_nsec == oldest_time.tv_nsec &&
             std::strcmp(entry->d_name, oldest) < 0);
        if (older) {
          std::memcpy(oldest, entry->d_name, length + 1);
          oldest_time = written;
        }
      }
    }
    if (count <= keep || unlinkat(dir, oldest, 0) != 0) break;
    ++removed_count;
    if (removed != nullptr) removed(context, oldest);
  }
  close(dir);
  return removed_count;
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
