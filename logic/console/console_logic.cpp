// The console module: the default event_logic.so. Everything it does lives
// in CConsole; this file only hands the server its one object.
#include "interface/i_logic_event.h"
#include "logic/console/console.h"

// The module is built with hidden symbols; this is the one it exports.
extern "C" __attribute__((visibility("default"))) ILogicEvent* GetLogicEvent() {
  static CConsole console;
  return &console;
}
