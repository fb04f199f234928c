// The Python logic module's entry: finds the script named by the server's
// INI file and hands the server the module that runs it.
#include <Python.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/ini_file.h"
#include "interface/i_logic_event.h"
#include "logic/python/python_logic.h"

namespace {

constexpr const char* kDefaultScript = "logic.py";

// The server's INI file, by the server's own rule: beside the executable,
// named after it up to its last '.', with ".ini".
bool ReadServerIni(CIniFile* ini, std::string* exe_dir) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  const std::string exe(buffer, static_cast<size_t>(n));
  *exe_dir = exe.substr(0, exe.rfind('/') + 1);
  std::string base = exe.substr(exe_dir->size());
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  const std::string path = *exe_dir + base + ".ini";
  if (!ini->Load(path)) {
    std::fprintf(stderr, "python logic: cannot read %s\n", path.c_str());
    return false;
  }
  return true;
}

// `[python] script`, relative to the resource directory as the server forms
// it (the executable's directory and `[resource] path`).
std::string ScriptPath(const CIniFile& ini, const std::string& exe_dir) {
  std::string script = ini.GetString("python", "script");
  if (script.empty()) script = kDefaultScript;
  if (script[0] == '/') return script;
  const std::string resource = ini.GetString("resource", "path");
  if (resource.empty()) return exe_dir + script;
  return exe_dir + resource + "/" + script;
}

ILogicEvent* LoadModule() {
  CIniFile ini;
  std::string exe_dir;
  if (!ReadServerIni(&ini, &exe_dir)) return nullptr;
  // Never freed: the server keeps its module for the life of the process.
  return CPythonLogic::Load(ScriptPath(ini, exe_dir)).release();
}

}  // namespace

// The module is built with hidden symbols; this is the one it exports.
extern "C" __attribute__((visibility("default"))) ILogicEvent* GetLogicEvent() {
  static ILogicEvent* logic = LoadModule();
  return logic;
}

// The signal the server sends the main thread when its loop has stalled in
// one of the module's calls: faulthandler, registered for it, writes every
// thread's Python stack to standard error from the signal handler, without
// the interpreter lock the stalled script holds. 0 when it could not be
// registered.
extern "C" __attribute__((visibility("default"))) int LogicStallSignal() {
  // Clear of the crash reporter's thread signal and of libraries that count
  // up from SIGRTMIN.
  const int signo = SIGRTMIN + 9;
  const PyGILState_STATE gil = PyGILState_Ensure();
  const std::string code = "import faulthandler\nfaulthandler.register(" + std::to_string(signo) +
                           ", all_threads=True, chain=False)\n";
  const bool registered = PyRun_SimpleString(code.c_str()) == 0;
  PyGILState_Release(gil);
  return registered ? signo : 0;
}
