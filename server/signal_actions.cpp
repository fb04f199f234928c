/*
 * Turns process signals into work on the engine's loop through a non-blocking pipe. Install makes
 * the pipe and then sets the handlers; OnSignal puts one byte per signal into it, Watch registers
 * the read end, and OnPipe hands each byte to Act. The handler gets no object, so the pipe's ends
 * and the saved actions are shared by the whole process. Uninstall takes it down in order: event,
 * handlers, pipe.
 */
#include "server/signal_actions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/log.h"
#include "network/network.h"
#include "server/crash/crash_reporter.h"
#include "server/writer/files_manage.h"
#include "tools/thunk.h"

namespace {

// Signals the loop acts on, then those only ignored.
constexpr int kActedOn[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};
constexpr size_t kActedCount = sizeof(kActedOn) / sizeof(kActedOn[0]);
constexpr size_t kIgnoredCount = sizeof(kIgnored) / sizeof(kIgnored[0]);

// Atomic because the handler may load the write end on another thread; -1 means no pipe, and Watch
// then returns false.
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
// Same order as Install's loop: the six acted-on signals first, so slot 6 holds SIGPIPE's earlier
// action.
struct sigaction g_previous[kActedCount + kIgnoredCount];

const char* SignalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    default:
      return "?";
  }
}

void LogRemovedDump(void* context, const char* name) {
  LOG_INFO("CCrashReporter::PruneDumps",
           "dump removed, dumps_kept:", *static_cast<const int*>(context), ", file:", name);
}

}  // namespace

int PruneDumpsLogged(CCrashReporter* reporter) {
  if (reporter == nullptr) return 0;
  int kept = reporter->dumps_kept();
  return reporter->PruneDumps(LogRemovedDump, &kept);
}

bool CSignalActions::Install() {
  int fds[2];
  // Without O_NONBLOCK a full pipe would block the handler, and OnPipe's last read would block the
  // loop.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  g_pipe_read.store(fds[0]);
  g_pipe_write.store(fds[1]);
  for (size_t i = 0; i < kActedCount + kIgnoredCount; ++i) {
    struct sigaction action = {};
    const bool acted = i < kActedCount;
    action.sa_handler = acted ? OnSignal : SIG_IGN;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(acted ? kActedOn[i] : kIgnored[i - kActedCount], &action, &g_previous[i]);
  }
  installed_ = true;
  return true;
}

void CSignalActions::Uninstall() {
  // Released before the pipe closes, or the engine would still watch a closed descriptor.
  watch_.reset();
  if (!installed_) return;
  installed_ = false;
  for (size_t i = 0; i < kActedCount + kIgnoredCount; ++i) {
    sigaction(i < kActedCount ? kActedOn[i] : kIgnored[i - kActedCount], &g_previous[i], nullptr);
  }
  close(g_pipe_read.exchange(-1));
  close(g_pipe_write.exchange(-1));
}

void CSignalActions::OnSignal(int signo) {
  // write may change errno, which the interrupted code may be about to check.
  const int saved_errno = errno;
  // A full pipe drops the signal, as the kernel merges repeats of a pending
  // one anyway.
  const unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t ignored = write(g_pipe_write.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

bool CSignalActions::Watch(INetWork* network) {
  event_base* base = network != nullptr ? network->GetEventBase() : nullptr;
  if (base == nullptr || g_pipe_read.load() < 0) return false;
  // EV_PERSIST keeps the event armed after a callback; without it only the first wake-up would be
  // served.
  watch_.reset(event_new(base, g_pipe_read.load(), EV_READ | EV_PERSIST,
                         Thunk<&CSignalActions::OnPipe>::ContextLast, this));
  return watch_ != nullptr && event_add(watch_.get(), nullptr) == 0;
}

void CSignalActions::OnPipe(evutil_socket_t fd, short /*what*/) {
  unsigned char bytes[16];
  ssize_t n;
  // Reads until the pipe is empty: 20 waiting bytes come as 16, then 4, and the next read gives -1
  // and ends the loop.
  while ((n = read(fd, bytes, sizeof(bytes))) > 0) {
    for (ssize_t i = 0; i < n; ++i) Act(bytes[i]);
  }
}

void CSignalActions::Act(int signo) {
  if (signo == SIGHUP) {
    // The line goes after the request, so it is the new file's first.
    if (files_ != nullptr) files_->ReopenLog();
    LOG_INFO("CSignalActions::Act", "SIGHUP received, log file reopened");
    return;
  }
  if (signo == SIGUSR1) {
    LOG_INFO("CSignalActions::Act", "SIGUSR1 received, writing a dump");
    char name[kMaxDumpName + 1] = {};
    const CrashInfo info{CCrashReporter::CodeForSignal(SIGUSR1), SIGUSR1, nullptr, nullptr};
    if (reporter_ != nullptr && reporter_->WriteDump(info, 0, name, sizeof(name))) {
      LOG_INFO("CSignalActions::Act", "dump written:", name);
      PruneDumpsLogged(reporter_);
    } else {
      LOG_ERROR("CSignalActions::Act", "dump not written:", name);
    }
    return;
  }
  LOG_WARN("CSignalActions::Act", "signal ignored:", SignalName(signo));
}
