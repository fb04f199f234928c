// The state the embedded interpreter shares between the server's events and
// the `workshop` module: who holds the GIL, the core of the event being
// handled, the main thread, the named timers' callables and the result of a
// running HTTP request.
// Ownership: one per process, created on first use and never freed: the
// Python objects it holds must not be released at exit, when no thread holds
// the GIL.
// Thread: the server's main thread, except OnMainThread (any).
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <thread>

#include "interface/i_logic_core.h"
#include "logic/console/console_access.h"

class CPythonContext {
 public:
  static CPythonContext& Get();

  // Called once, on the main thread, right after the interpreter started:
  // remembers that thread and gives the GIL away until the first event.
  void Started();
  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  // Takes the GIL for one event (or the script's load), unless an outer
  // event on this thread holds it already; a non-null core becomes the
  // current one. Leave gives the GIL back when the outermost event ends, so
  // threads the script started run between events.
  void Enter(ILogicCore* core);
  void Leave();

  // The core for a `workshop` function; throws std::runtime_error (Python
  // sees RuntimeError) off the main thread and before the first event.
  ILogicCore& Core();

  // Logs the pending Python exception through the core's Trace, one record
  // per line of its traceback, and clears it. Before the first event there
  // is no core: the traceback goes to standard error.
  void LogException(const std::string& where);

  // The clients' accounts ([console] users), read on the first event with
  // a core; the script learns each client's through workshop.client_user.
  CConsoleAccess& Access(ILogicCore* core);

  // Named timers: the core's timer callback has no user pointer, so every
  // timer started from Python is found by its name in one table. AddTimer
  // and DelTimer do the core's call and keep the table in step with it.
  bool AddTimer(const std::string& name, pybind11::object func, const std::string& id,
                unsigned interval_ms, int count);
  bool DelTimer(const std::string& name, const std::string& id);
  // The TimerFunc handed to the core.
  static int OnTimer(ILogicCore* core, const char* name, const char* id, unsigned elapsed_ms);

  // The outcome of the HTTP request `workshop.http` is making: the core
  // reports it as an event before HttpRequest returns.
  struct HttpResult {
    bool seen = false;
    bool ok = false;
    std::string body;
  };
  // Makes the request; `result` gets the event's outcome.
  bool Http(const std::string& url, const std::string& post, HttpResult* result);
  // Called by the event: hands the outcome to the request being made, if any.
  void HttpDone(bool ok, const char* body);

 private:
  CPythonContext() = default;
  void RunTimer(const std::string& name, const char* id, unsigned elapsed_ms);

  std::thread::id main_thread_;
  PyThreadState* main_state_ = nullptr;  // while the GIL is given away
  int depth_ = 0;                        // nested events on the main thread
  ILogicCore* core_ = nullptr;

  struct Timer {
    pybind11::object func;
    std::string id;
    int runs_left;  // <= 0: runs until deleted
  };
  std::map<std::string, Timer> timers_;
  CConsoleAccess access_;
  bool access_configured_ = false;
  HttpResult* http_ = nullptr;  // the innermost request being made
};
