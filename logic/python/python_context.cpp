/*
 * Carries control between the server's main thread and the Python interpreter. Enter and Leave
 * bracket each event, taking the GIL and noting the core that the other methods then use. Timers
 * go through a table keyed by name, which OnTimer searches to find the callable to run. An HTTP
 * request leaves a pointer to its result for HttpDone to fill while the request is still running.
 */
#include "logic/python/python_context.h"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "interface/i_logic_info.h"
#include "logic/python/python_runtime.h"
#include "logic/python/python_text.h"

namespace py = pybind11;

namespace {

// The traceback of the pending exception as lines; false when even that
// failed (the error of the failure is cleared).
bool TracebackLines(std::vector<std::string>* lines) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // The fetch clears the pending exception and hands over its references; the three objects below
  // release them on every path out.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  py::object exc_type = py::reinterpret_steal<py::object>(type);
  py::object exc = py::reinterpret_steal<py::object>(value);
  py::object trace = py::reinterpret_steal<py::object>(tb);
  if (!exc_type) return false;
  try {
    py::object parts =
        py::module_::import("traceback")
            .attr("format_exception")(exc_type, exc ? exc : py::none(), trace ? trace : py::none());
    std::string text;
    if (!EncodeText(py::str("").attr("join")(parts).ptr(), &text)) throw py::error_already_set();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Empty lines are dropped: "a\n\nb\n" gives "a" and "b".
      if (end > start) lines->push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return true;
  } catch (const py::error_already_set&) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace

CPythonContext& CPythonContext::Get() {
  static CPythonContext* context = new CPythonContext();
  return *context;
}

// Must be called with the GIL held; the thread state saved here is the one the first Enter
// restores.
void CPythonContext::Started() {
  main_thread_ = std::this_thread::get_id();
  main_state_ = PyEval_SaveThread();
}

void CPythonContext::Enter(ILogicCore* core) {
  // Only the step from 0 to 1 takes the GIL. An event raised inside another, such as one during an
  // HTTP request, just raises the depth.
  if (depth_++ == 0) PyEval_RestoreThread(main_state_);
  if (core != nullptr) core_ = core;
}

// Must pair with Enter: going from 2 to 1 keeps the GIL for the outer event, and going from 1 to 0
// gives it away.
void CPythonContext::Leave() {
  if (--depth_ == 0) main_state_ = PyEval_SaveThread();
}

ILogicCore& CPythonContext::Core() {
  // The core is not thread-safe.
  if (!OnMainThread()) {
    throw std::runtime_error("workshop functions may be called only from the server's main thread");
  }
  if (core_ == nullptr) {
    throw std::runtime_error("the workshop core is reached from the first event (on_start) on");
  }
  return *core_;
}

void CPythonContext::LogException(const std::string& where) {
  if (core_ == nullptr) {
    std::fprintf(stderr, "python logic: exception in %s\n", where.c_str());
    CPythonRuntime::PrintException();
    return;
  }
  std::vector<std::string> lines;
  // Formatted before the first Trace, so no Python exception is pending while the core is called.
  const bool formatted = TracebackLines(&lines);
  core_->Trace(("python: exception in " + where).c_str());
  if (!formatted) {
    core_->Trace("python: (its traceback could not be formatted)");
    return;
  }
  for (const std::string& line : lines) core_->Trace(line.c_str());
}

bool CPythonContext::AddTimer(const std::string& name, py::object func, const std::string& id,
                              unsigned interval_ms, int count) {
  // The core decides first, so the table changes only for a timer it accepted.
  if (!Core().AddTimer(name.c_str(), &CPythonContext::OnTimer, id.c_str(), interval_ms, count)) {
    return false;  // a live timer has the name: its entry stays
  }
  timers_[name] = Timer{std::move(func), id, count};
  return true;
}

bool CPythonContext::DelTimer(const std::string& name, const std::string& id) {
  const bool result = Core().DelTimer(name.c_str(), id.c_str());
  auto entry = timers_.find(name);
  // An empty `id` matches the entry whatever its own id; a different one leaves the entry in
  // place.
  if (entry != timers_.end() && (id.empty() || entry->second.id == id)) timers_.erase(entry);
  return result;
}

int CPythonContext::OnTimer(ILogicCore* core, const char* name, const char* id,
                            unsigned elapsed_ms) {
  CPythonContext& context = Get();
  context.Enter(core);
  // Exceptions are stopped here so that they do not unwind into the core, and so that Leave still
  // runs to match Enter.
  try {
    context.RunTimer(name != nullptr ? name : "", id, elapsed_ms);
  } catch (const std::exception& e) {
    core->Trace((std::string("python: internal error in timer: ") + e.what()).c_str());
  }
  context.Leave();
  return 0;
}

void CPythonContext::RunTimer(const std::string& name, const char* id, unsigned elapsed_ms) {
  auto entry = timers_.find(name);
  if (entry != timers_.end()) {
    // The callable may delete or replace its own timer: hold it for the call.
    py::object func = entry->second.func;
    // With a count of 3 the entry goes on the third run; a count of 0 or less is never counted
    // down. This happens before the call, so a timer the callable adds under the same name keeps
    // its new entry.
    if (entry->second.runs_left > 0 && --entry->second.runs_left == 0) {
      timers_.erase(entry);  // the core drops it after this run
    }
    // Slot 0 is spare: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use the place before the
    // first argument for a moment, hence `args + 1`.
    PyObject* args[] = {nullptr, DecodeText(name.data(), name.size()), DecodeText(id),
                        PyLong_FromUnsignedLong(elapsed_ms)};
    PyObject* result = nullptr;
    // If a conversion failed the call is skipped, and the null result has the failure logged
    // below.
    if (args[1] != nullptr && args[2] != nullptr && args[3] != nullptr) {
      result =
          PyObject_Vectorcall(func.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    for (PyObject* arg : args) Py_XDECREF(arg);
    if (result == nullptr) {
      LogException("timer " + name);
    }
    Py_XDECREF(result);
  }
}

bool CPythonContext::Http(const std::string& url, const std::string& post, HttpResult* result) {
  ILogicCore& core = Core();
  // The outer request's pointer is put back afterwards, so a request made while another is running
  // gets its own outcome.
  HttpResult* outer = http_;
  http_ = result;
  const bool done = core.HttpRequest(url.c_str(), post.c_str());
  http_ = outer;
  return done;
}

void CPythonContext::HttpDone(bool ok, const char* body) {
  // Only the first outcome counts, and one that arrives with no request running is ignored.
  if (http_ == nullptr || http_->seen) return;
  http_->seen = true;
  http_->ok = ok;
  http_->body = body != nullptr ? body : "";
}

CConsoleAccess& CPythonContext::Access(ILogicCore* core) {
  // Configured once, by the first call that has a core; the flag is set beforehand so a nested
  // call does not start it again.
  if (!access_configured_ && core != nullptr) {
    access_configured_ = true;
    access_.Configure(QueryLogicInfo(core));
  }
  return access_;
}
