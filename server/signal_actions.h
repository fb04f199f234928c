// The signals that do not stop the server: SIGHUP reopens the log file,
// SIGUSR1 writes a dump of the running server, and SIGUSR2, SIGALRM,
// SIGVTALRM and SIGPROF are logged and ignored (their default would end the
// process without its orderly stop). SIGPIPE and SIGXFSZ are ignored: a
// failed send or write is reported where it happens. The stop signals
// (SIGINT, SIGTERM, SIGQUIT) belong to COrderlyStop.
// The handler only writes the signal's number into a pipe the engine
// watches; the loop acts on it, one signal at a time, between events.
// Ownership: one per process, owned by the entry function; it owns the pipe
// and its engine event.
// Thread: the main thread; the handler runs on whichever thread the signal
// reaches.
#pragma once

#include <event2/event.h>
#include <event2/util.h>

#include "tools/unique_handle.h"

class CCrashReporter;
class CFilesManage;
class INetWork;

// The reporter's PruneDumps with one INFO line per removed dump; the count.
int PruneDumpsLogged(CCrashReporter* reporter);

class CSignalActions {
 public:
  // `reporter` writes the SIGUSR1 dumps, `files` reopens the log file;
  // either may be null (that action then only logs).
  CSignalActions(CCrashReporter* reporter, CFilesManage* files)
      : reporter_(reporter), files_(files) {}
  ~CSignalActions() { Uninstall(); }
  CSignalActions(const CSignalActions&) = delete;
  CSignalActions& operator=(const CSignalActions&) = delete;

  // Makes the pipe and sets the handlers; signals from now on wait in the
  // pipe until the loop watches. REQUIRES: one instance installed at a time.
  bool Install();
  // Puts the previous handlers back and closes the pipe.
  void Uninstall();
  // Watches the pipe on `network`'s engine.
  bool Watch(INetWork* network);

  // What the loop does for `signo` (also called by tests).
  void Act(int signo);

 private:
  static void OnSignal(int signo);
  void OnPipe(evutil_socket_t fd, short what);

  CCrashReporter* reporter_;
  CFilesManage* files_;
  UniqueHandle<event, event_free> watch_;
  bool installed_ = false;
};
