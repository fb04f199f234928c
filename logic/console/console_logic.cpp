// The console module: the default event_logic.so. Everything it does lives
// in CConsole; this file only hands the server its one object, with the
// limits of the server's INI file ([console]).
#include <unistd.h>

#include <climits>
#include <string>

#include "base/ini_file.h"
#include "interface/i_logic_event.h"
#include "logic/console/console.h"

namespace {

// [console] of the server's INI file: beside the executable, named after it
// up to its last '.', with ".ini". Absent or unreadable: the defaults.
CConsole::Limits ReadLimits() {
  CConsole::Limits limits;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return limits;
  const std::string exe(buffer, static_cast<size_t>(n));
  const std::string dir = exe.substr(0, exe.rfind('/') + 1);
  std::string base = exe.substr(dir.size());
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  CIniFile ini;
  if (!ini.Load(dir + base + ".ini")) return limits;
  const int timers = ini.GetInt("console", "max_timers_per_client", limits.max_timers_per_client);
  if (timers > 0) limits.max_timers_per_client = timers;
  return limits;
}

}  // namespace

// The module is built with hidden symbols; this is the one it exports.
extern "C" __attribute__((visibility("default"))) ILogicEvent* GetLogicEvent() {
  static CConsole console;
  static const bool configured = (console.SetLimits(ReadLimits()), true);
  (void)configured;
  return &console;
}
