/*
 * Turns server events into calls of the script's functions. Load starts the interpreter, imports
 * the script and wraps its module; from then on an event method goes through Raise, which enters
 * the shared CPythonContext by a CEventScope, converts the arguments and lets Call find and run
 * the function. Some event methods also keep the context's console access or HTTP state up to
 * date, before or after the script runs, and that order matters. Account logins are answered here
 * without the script.
 */
#include "logic/python/python_logic.h"

#include <sodium.h>

#include <exception>
#include <string>

#include "interface/i_logic_info.h"
#include "logic/console/command_line.h"
#include "logic/python/python_context.h"
#include "logic/python/python_feed.h"
#include "logic/python/python_runtime.h"
#include "logic/python/python_text.h"

namespace {

// One event's hold on the GIL.
class CEventScope {
 public:
  // The core is null while the script is loaded or released, since no event supplies one then.
  explicit CEventScope(ILogicCore* core) { CPythonContext::Get().Enter(core); }
  ~CEventScope() { CPythonContext::Get().Leave(); }
  // A copy would call Leave a second time for a single Enter.
  CEventScope(const CEventScope&) = delete;
  CEventScope& operator=(const CEventScope&) = delete;
};

// A client line: its bytes and their count.
struct Line {
  // Pointer and length travel as one argument, so Raise makes one str of them; passed apart, they
  // would become a str read up to a NUL and a stray int.
  const char* data;
  int len;
};

// Event arguments as new references (nullptr with a Python error set).
PyObject* ToPython(int value) { return PyLong_FromLong(value); }
PyObject* ToPython(unsigned value) { return PyLong_FromUnsignedLong(value); }
// Without this overload a bool would promote to int, and the script would get 0 or 1 instead of
// False or True.
PyObject* ToPython(bool value) { return PyBool_FromLong(value ? 1 : 0); }
PyObject* ToPython(const char* text) { return DecodeText(text); }
PyObject* ToPython(Line line) {
  // A negative length counts as empty; cast to size_t it would become a huge count.
  return DecodeText(line.data, line.len > 0 ? static_cast<size_t>(line.len) : 0);
}

}  // namespace

// Indexed by Handler, so the order must follow the enum: kOnHttpGet is 6, and entry 6 is
// "on_http_get".
const char* const CPythonLogic::kHandlerNames[kHandlerCount] = {
    "on_start",           "on_client_msg",     "on_client_accept", "on_client_close",
    "on_line_loaded",     "on_server_connect", "on_http_get",      "on_http_post",
    "on_object_restored", "on_custom_msg",
};

std::unique_ptr<CPythonLogic> CPythonLogic::Load(const std::string& script) {
  if (!CPythonRuntime::Start(script)) return nullptr;
  // Entered only after Start has succeeded, and held until the constructor has made its strings.
  CEventScope scope(nullptr);
  PyObject* module = CPythonRuntime::Import(script);
  return std::unique_ptr<CPythonLogic>(module != nullptr ? new CPythonLogic(module) : nullptr);
}

CPythonLogic::~CPythonLogic() {
  CEventScope scope(nullptr);
  // Dropping callables releases Python objects, so it has to happen while the scope above is held.
  CPythonFeed::Get().Clear();
  for (PyObject* name : names_) Py_XDECREF(name);
  Py_DECREF(module_);
}

// The dictionary is a borrowed reference that lives as long as module_, which is why the
// destructor releases module_ alone.
CPythonLogic::CPythonLogic(PyObject* module) : module_(module), globals_(PyModule_GetDict(module)) {
  for (int i = 0; i < kHandlerCount; ++i) names_[i] = PyUnicode_InternFromString(kHandlerNames[i]);
}

void CPythonLogic::Call(Handler handler, PyObject** args, size_t count) {
  CPythonContext& context = CPythonContext::Get();
  // Looked up per event, so a script may define or replace handlers as it
  // runs; held for the call, which may rebind the name.
  PyObject* func =
      names_[handler] != nullptr ? PyDict_GetItemWithError(globals_, names_[handler]) : nullptr;
  Py_XINCREF(func);
  // A missing handler gives nullptr without an error, so neither branch below runs and the event
  // passes silently. A failed lookup or argument conversion leaves an error set and is logged
  // instead of calling.
  bool ready = func != nullptr && !PyErr_Occurred();
  for (size_t i = 1; i <= count; ++i) ready = ready && args[i] != nullptr;
  if (ready) {
    PyObject* result =
        PyObject_Vectorcall(func, args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) context.LogException(kHandlerNames[handler]);
    Py_XDECREF(result);
  } else if (PyErr_Occurred()) {
    context.LogException(kHandlerNames[handler]);
  }
  Py_XDECREF(func);
  // The arguments are released whether or not the call took place; those that failed to convert
  // are null and skipped.
  for (size_t i = 1; i <= count; ++i) Py_XDECREF(args[i]);
}

template <typename... Args>
void CPythonLogic::Raise(ILogicCore* core, Handler handler, Args... args) {
  try {
    CEventScope scope(core);
    // For on_client_accept this is {nullptr, conn_id, ip, port}: four slots, with a count of 3.
    PyObject* argv[] = {nullptr, ToPython(args)...};
    Call(handler, argv, sizeof...(Args));
  } catch (const std::exception& e) {
    // Nothing of the script's may unwind into the server.
    core->Trace(
        (std::string("python: internal error in ") + kHandlerNames[handler] + ": " + e.what())
            .c_str());
  }
}

void CPythonLogic::OnStart(ILogicCore* core) {
  CPythonContext::Get().Access(core);
  Raise(core, kOnStart);
}

void CPythonLogic::OnClientMsg(ILogicCore* core, int conn_id, const char* data, int len) {
  CConsoleAccess& access = CPythonContext::Get().Access(core);
  // Lines still arriving from a connection marked as closing are dropped, for logins and for the
  // script alike.
  if (access.Closing(conn_id)) return;
  // With a users file, `auth` is the module's: the password never reaches
  // the script, which learns the outcome through workshop.client_user.
  if (access.mode() == CConsoleAccess::Mode::kAccounts) {
    std::string line(data, static_cast<size_t>(len));
    CCommandLine args(line);
    std::string word, user, password;
    if (args.Word(&word) && word == "auth") {
      const std::string reply =
          args.Word(&user) && args.Rest(&password)
              ? access.Auth(QueryLogicInfo(core), "CPythonLogic::Auth", conn_id, user, &password)
              : std::string("ERR auth usage: auth <user> <password>");
      // This copy still holds the password. sodium_memzero clears it where a compiler could drop a
      // plain memset on a string about to be destroyed.
      sodium_memzero(&line[0], line.size());
      core->SendMsgToClient(conn_id, reply.data(), static_cast<int>(reply.size()));
      ILogicInfo* info = QueryLogicInfo(core);
      // Closing was false on entry, so it became true during this login. The reply is sent first,
      // ahead of the close.
      if (access.Closing(conn_id) && info != nullptr) info->CloseClient(conn_id);
      return;
    }
  }
  // In any other mode an `auth` line reaches the script like every other line.
  Raise(core, kOnClientMsg, conn_id, Line{data, len});
}

void CPythonLogic::OnClientAccept(ILogicCore* core, int conn_id, const char* ip, int port) {
  CPythonContext::Get().Access(core).Accept(conn_id, ip);
  Raise(core, kOnClientAccept, conn_id, ip, port);
}

void CPythonLogic::OnClientClose(ILogicCore* core, int conn_id, const char* ip, int port) {
  Raise(core, kOnClientClose, conn_id, ip, port);
  // Forgotten only after the handler, so that on_client_close can still ask workshop.client_user
  // about the connection.
  CPythonContext::Get().Access(core).Forget(conn_id);
}

void CPythonLogic::OnLineLoaded(ILogicCore* core, int line_id) {
  Raise(core, kOnLineLoaded, line_id);
}

void CPythonLogic::OnServerConnect(ILogicCore* core, int connector_id, const char* ip, int port,
                                   bool flag) {
  Raise(core, kOnServerConnect, connector_id, ip, port, flag);
}

void CPythonLogic::OnHttpGet(ILogicCore* core, const char* url, bool ok, const char* body) {
  // The context learns the outcome before the script's handler does; workshop.http takes its
  // result through the same context.
  CPythonContext::Get().HttpDone(ok, body);
  Raise(core, kOnHttpGet, url, ok, body);
}

void CPythonLogic::OnHttpPost(ILogicCore* core, const char* url, bool ok, const char* body) {
  CPythonContext::Get().HttpDone(ok, body);
  Raise(core, kOnHttpPost, url, ok, body);
}

void CPythonLogic::OnObjectRestored(ILogicCore* core, int line_id, const char* name) {
  Raise(core, kOnObjectRestored, line_id, name);
}

void CPythonLogic::OnCustomMsg(ILogicCore* core, unsigned cmd, const char* msg) {
  Raise(core, kOnCustomMsg, cmd, msg);
}
