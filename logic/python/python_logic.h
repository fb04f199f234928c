// The Python logic module: hands every server event to the script's
// function of that name (on_start, on_client_msg, ...); an event the script
// has no function for is ignored. Exceptions of the script are logged
// through the core's Trace and never reach the server.
// Ownership: made by Load; the module entry keeps its one for good (the
// server never releases its module). It holds the script's module object.
// Thread: the server's main thread only.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"

class CPythonLogic final : public ILogicEvent {
 public:
  // Starts the interpreter (once per process) and imports the script. The
  // module, or nullptr with the traceback on standard error.
  static std::unique_ptr<CPythonLogic> Load(const std::string& script);
  // Releases the script's objects and its subscriptions' callables; the
  // interpreter stays.
  ~CPythonLogic();

  void OnStart(ILogicCore* core) override;
  void OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) override;
  void OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) override;
  void OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) override;
  void OnLineLoaded(ILogicCore* core, int line_id) override;
  void OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                       bool flag) override;
  void OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) override;
  void OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) override;
  void OnObjectRestored(ILogicCore* core, int line_id, const char* name) override;
  void OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) override;

 private:
  enum Handler {
    kOnStart,
    kOnClientMsg,
    kOnClientAccept,
    kOnClientClose,
    kOnLineLoaded,
    kOnServerConnect,
    kOnHttpGet,
    kOnHttpPost,
    kOnObjectRestored,
    kOnCustomMsg,
    kHandlerCount
  };
  static const char* const kHandlerNames[kHandlerCount];

  explicit CPythonLogic(PyObject* module);
  CPythonLogic(const CPythonLogic&) = delete;
  CPythonLogic& operator=(const CPythonLogic&) = delete;

  // Calls the script's function for `handler` with `args` (new references,
  // taken over; args[0] is free room for the vectorcall protocol).
  // REQUIRES: the GIL.
  void Call(Handler handler, PyObject** args, size_t count);
  template <typename... Args>
  void Raise(ILogicCore* core, Handler handler, Args... args);

  PyObject* module_;                     // the script, kept for good
  PyObject* globals_;                    // its namespace, looked up per event
  PyObject* names_[kHandlerCount] = {};  // interned handler names
};
