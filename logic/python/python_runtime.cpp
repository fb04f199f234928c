#include "logic/python/python_runtime.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "logic/python/python_context.h"
#include "logic/python/workshop_module.h"

namespace py = pybind11;

namespace {

// The server loads its logic module privately (RTLD_LOCAL), and libpython
// with it. Extension modules of the standard library (_ctypes, _decimal,
// sqlite3 ...) are shared objects that expect libpython's symbols in the
// global scope; promoting the already loaded library makes them import.
void MakePythonGlobal() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 ||
      info.dli_fname == nullptr) {
    std::fprintf(stderr, "python logic: cannot find libpython: %s\n", dlerror());
    return;
  }
  // The handle is kept for the life of the process on purpose.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "python logic: cannot make %s global: %s\n", info.dli_fname, dlerror());
  }
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool Initialize(const std::string& script) {
  MakePythonGlobal();
  if (PyImport_AppendInittab("workshop", &InitWorkshopModule) != 0) {
    std::fprintf(stderr, "python logic: cannot add the workshop module\n");
    return false;
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The server's own signal handlers and C stdio stay as they are; the
  // script's prints interleave with the server's console lines.
  config.install_signal_handlers = 0;
  config.configure_c_stdio = 0;
  config.buffered_stdio = 0;
  config.parse_argv = 0;
  const std::string program = ExecutablePath();
  const char* argv[] = {script.c_str()};
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesArgv(&config, 1, const_cast<char* const*>(argv));
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "python logic: cannot start Python: %s\n",
                 status.err_msg != nullptr ? status.err_msg : "unknown error");
    return false;
  }
  CPythonContext::Get().Started();
  return true;
}

}  // namespace

bool CPythonRuntime::Start(const std::string& script) {
  static const bool started = Initialize(script);
  return started;
}

PyObject* CPythonRuntime::Import(const std::string& script) {
  try {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("fsdecode")(py::bytes(script));
    py::object dir = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    py::list sys_path = py::module_::import("sys").attr("path");
    if (!sys_path.contains(dir)) sys_path.insert(0, dir);
    py::object name =
        os.attr("path").attr("splitext")(os.attr("path").attr("basename")(path))[py::int_(0)];
    // An explicit source loader reads the file whatever its suffix.
    py::module_ util = py::module_::import("importlib.util");
    py::object loader =
        py::module_::import("importlib.machinery").attr("SourceFileLoader")(name, path);
    py::object spec = util.attr("spec_from_loader")(name, loader);
    py::object module = util.attr("module_from_spec")(spec);
    py::module_::import("sys").attr("modules")[name] = module;
    loader.attr("exec_module")(module);
    return module.release().ptr();
  } catch (py::error_already_set& e) {
    std::fprintf(stderr, "python logic: cannot load the script %s:\n", script.c_str());
    e.restore();
    // A SystemExit of the script must not end the process here: the server
    // reports the failed load.
    PrintException();
    return nullptr;
  }
}

void CPythonRuntime::PrintException() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (type != nullptr) PyErr_Display(type, value, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  std::fflush(stderr);
}
