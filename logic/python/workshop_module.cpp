/*
 * Builds the `workshop` module through which the script reaches the server. InitWorkshopModule
 * creates it and runs the Define functions, each of which adds one group of calls. The casters for
 * ServerText and ServerBytes convert arguments before a lambda's body runs, so a str with a NUL
 * inside is refused before it can reach the core. The bodies then forward to the core, to
 * CPythonContext for timers, HTTP and logins, or to CPythonFeed for subscriptions.
 */
#include "logic/python/workshop_module.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logic/python/python_context.h"
#include "logic/python/python_feed.h"
#include "logic/python/python_text.h"

namespace py = pybind11;

namespace {

// Fetched anew on each call and not cached, because the context is entered with a core per event.
ILogicCore& Core() { return CPythonContext::Get().Core(); }

py::str Str(const char* text) {
  PyObject* str = DecodeText(text);
  if (str == nullptr) throw py::error_already_set();
  // DecodeText gives a new reference, which is taken over here; borrowing it would add a count
  // that nobody drops.
  return py::reinterpret_steal<py::str>(str);
}

void DefineObjects(py::module_& m) {
  m.def("resource_path", [] { return Str(Core().GetResourcePath()); });
  m.def(
      "create",
      [](const ServerText& config, const ServerText& name) {
        return Core().CreateFromConfig(config.c_str(), name.c_str());
      },
      py::arg("config"), py::arg("name") = "");
  m.def(
      "save",
      [](const ServerText& name, const ServerText& info) {
        return Core().SaveObj(name.c_str(), info.c_str());
      },
      py::arg("name"), py::arg("info") = "");
  m.def(
      "delete", [](const ServerText& name) { return Core().DeleteObj(name.c_str()); },
      py::arg("name"));
  m.def(
      "line_id", [](const ServerText& name) { return Core().GetLineId(name.c_str()); },
      py::arg("name"));
  m.def(
      "set_line_id",
      [](const ServerText& name, int line_id) { return Core().SetLineId(name.c_str(), line_id); },
      py::arg("name"), py::arg("line_id"));
}

void DefineAttributes(py::module_& m) {
  // pybind11 refuses a float, or an int outside the range of C int, with TypeError before the core
  // is called.
  m.def(
      "set_int",
      [](const ServerText& name, const ServerText& attr, int value) {
        return Core().SetInt(name.c_str(), attr.c_str(), value);
      },
      py::arg("name"), py::arg("attr"), py::arg("value"));
  // The value is narrowed to a C float on the way in, so 0.1 reaches the core as about
  // 0.100000001.
  m.def(
      "set_float",
      [](const ServerText& name, const ServerText& attr, float value) {
        return Core().SetFloat(name.c_str(), attr.c_str(), value);
      },
      py::arg("name"), py::arg("attr"), py::arg("value"));
  m.def(
      "set_string",
      [](const ServerText& name, const ServerText& attr, const ServerText& value) {
        return Core().SetString(name.c_str(), attr.c_str(), value.c_str());
      },
      py::arg("name"), py::arg("attr"), py::arg("value"));
  m.def(
      "get_int",
      [](const ServerText& name, const ServerText& attr) {
        return Core().GetInt(name.c_str(), attr.c_str());
      },
      py::arg("name"), py::arg("attr"));
  m.def(
      "get_float",
      [](const ServerText& name, const ServerText& attr) {
        return Core().GetFloat(name.c_str(), attr.c_str());
      },
      py::arg("name"), py::arg("attr"));
  // The text is copied into a str at once, so the script never depends on how long the core's
  // pointer stays valid.
  m.def(
      "get_string",
      [](const ServerText& name, const ServerText& attr) {
        return Str(Core().GetString(name.c_str(), attr.c_str()));
      },
      py::arg("name"), py::arg("attr"));
}

void DefineTimers(py::module_& m) {
  m.def(
      "add_timer",
      [](const ServerText& name, py::object func, const ServerText& id, unsigned interval_ms,
         int count) {
        // Checked now, so that the mistake shows at the script's add_timer call and not when the
        // timer fires.
        if (!PyCallable_Check(func.ptr())) throw py::type_error("func must be callable");
        return CPythonContext::Get().AddTimer(name.bytes, std::move(func), id.bytes, interval_ms,
                                              count);
      },
      py::arg("name"), py::arg("func"), py::arg("id"), py::arg("interval_ms"),
      py::arg("count") = 0);
  m.def(
      "del_timer",
      [](const ServerText& name, const ServerText& id) {
        return CPythonContext::Get().DelTimer(name.bytes, id.bytes);
      },
      py::arg("name"), py::arg("id") = "");
  m.def(
      "has_timer", [](const ServerText& name) { return Core().HasTimer(name.c_str()); },
      py::arg("name"));
}

void DefineServices(py::module_& m) {
  m.def(
      "order_id",
      [](const ServerText& prefix, int line_id) {
        return Str(Core().GetOrderId(prefix.c_str(), line_id));
      },
      py::arg("prefix"), py::arg("line_id"));
  m.def(
      "send_custom",
      [](unsigned cmd, const ServerText& msg) { return Core().SendCustomMsg(cmd, msg.c_str()); },
      py::arg("cmd"), py::arg("msg"));
  m.def(
      "trace", [](const ServerText& text) { Core().Trace(text.c_str()); }, py::arg("text"));
  m.def(
      "connect",
      [](const ServerText& addr, int port) { return Core().ConnectServer(addr.c_str(), port); },
      py::arg("addr"), py::arg("port"));
  m.def(
      "disconnect", [](int conn_id) { return Core().DisconnectServer(conn_id); },
      py::arg("conn_id"));
  m.def(
      "http",
      [](const ServerText& url, const ServerText& post) {
        // The result lives in this call's frame, so Http must be done with its address when it
        // returns. The script gets a pair: `ok, body = workshop.http(url)`.
        CPythonContext::HttpResult result;
        CPythonContext::Get().Http(url.bytes, post.bytes, &result);
        return py::make_tuple(result.ok, Str(result.body.c_str()));
      },
      py::arg("url"), py::arg("post") = "");
  m.def(
      "send",
      [](int conn_id, const ServerBytes& data) {
        // The core takes the length as an int. A size above INT_MAX, 2147483647, would not survive
        // the cast below, so it is refused before anything is sent.
        if (data.bytes.size() > static_cast<size_t>(INT_MAX)) {
          throw py::value_error("data too long");
        }
        return Core().SendMsgToClient(conn_id, data.bytes.data(),
                                      static_cast<int>(data.bytes.size()));
      },
      py::arg("conn_id"), py::arg("data"));
}

// A callable argument, or None where `optional`.
py::object Callable(py::object func, const char* what, bool optional) {
  // None is kept as it is; the feed's delivery tests for it before calling. Where the argument is
  // not optional, None falls through to the check below and is refused.
  if (optional && func.is_none()) return func;
  if (!PyCallable_Check(func.ptr())) throw py::type_error(std::string(what) + " must be callable");
  return func;
}

// The names of `attrs`, any iterable of str. A str alone is refused: it
// would be followed letter by letter. An empty one too: to the feed, no
// names means every attribute.
std::vector<std::string> AttrNames(const py::handle& attrs) {
  if (PyUnicode_Check(attrs.ptr())) {
    throw py::type_error("attrs must be a list of attribute names, not one str");
  }
  std::vector<std::string> names;
  // Throws TypeError when attrs cannot be iterated. The iterable is walked once, so a generator
  // works too.
  for (py::handle attr : py::iter(attrs)) {
    py::detail::make_caster<ServerText> name;
    // Load returns false for an item that is not a str, but throws ValueError itself for a name
    // with a NUL inside.
    if (!name.load(attr, false)) throw py::type_error("attrs must hold str");
    names.push_back(py::detail::cast_op<ServerText&>(name).bytes);
  }
  if (names.empty()) throw py::value_error("attrs is empty (None follows every attribute)");
  return names;
}

void DefineFeed(py::module_& m) {
  // The checks in the body meet what CPythonFeed::Subscribe requires of its caller, and a failed
  // one throws before anything is followed. on_object and on_gone are keyword-only:
  // `subscribe("*", f, None, g)` raises TypeError instead of binding g to on_object.
  m.def(
      "subscribe",
      [](const ServerText& name, py::object callback, py::object attrs, py::object on_object,
         py::object on_gone) {
        ILogicCore& core = Core();
        const bool all = name.bytes == "*";
        if (all && !attrs.is_none()) {
          throw py::value_error("attrs is for one object; \"*\" follows every attribute");
        }
        if (!all && !on_object.is_none()) throw py::value_error("on_object is for \"*\" only");
        // Braces evaluate their items from left to right, so with several bad callables the error
        // names the first in this order.
        CPythonFeed::Callbacks callbacks{Callable(std::move(callback), "callback", false),
                                         Callable(std::move(on_object), "on_object", true),
                                         Callable(std::move(on_gone), "on_gone", true)};
        // Declared outside the branch because Subscribe gets its address and hands the feed
        // pointers into these strings; it must outlive that call.
        std::vector<std::string> names;
        if (!attrs.is_none()) names = AttrNames(attrs);
        return CPythonFeed::Get().Subscribe(&core, name.bytes, attrs.is_none() ? nullptr : &names,
                                            std::move(callbacks));
      },
      py::arg("name"), py::arg("callback"), py::arg("attrs") = py::none(), py::kw_only(),
      py::arg("on_object") = py::none(), py::arg("on_gone") = py::none());
  m.def(
      "client_user",
      [](int conn_id) -> py::object {
        CConsoleAccess& access = CPythonContext::Get().Access(&Core());
        const ConsoleRole role = access.RoleOf(conn_id);
        // A connection without a role gives None, otherwise a tuple of user and role name, so a
        // script can write `if workshop.client_user(conn_id):`.
        if (role == ConsoleRole::kNone) return py::none();
        std::string user;
        access.UserOf(conn_id, &user);
        return py::make_tuple(Str(user.c_str()), Str(RoleName(role)));
      },
      py::arg("conn_id"));
  m.def(
      "unsubscribe",
      [](unsigned long long id) {
        Core();  // the feed too is the main thread's
        return CPythonFeed::Get().Unsubscribe(id);
      },
      py::arg("id"));
}

}  // namespace

extern "C" PyObject* InitWorkshopModule() {
  // Static because the module object keeps pointing to its definition after this function returns.
  static py::module_::module_def def;
  py::module_ m = py::module_::create_extension_module(
      "workshop", "The workshop server's services to its logic script.", &def);
  // The interpreter calls this through a C function pointer, so a failure here must become a
  // nullptr result with a Python error set, not a C++ exception passing through.
  try {
    DefineObjects(m);
    DefineAttributes(m);
    DefineTimers(m);
    DefineServices(m);
    DefineFeed(m);
    // Hands the reference to the interpreter; without release, m would drop it on return.
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    // Catching took the error out of the interpreter, so it is put back for the importer to see.
    // This handler must stay first, since error_already_set is itself a std::exception and would
    // otherwise lose its Python type.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
