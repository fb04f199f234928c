// Crash reporter: on a failure the process cannot recover from, writes a
// dump of the process into the current directory and ends it with code 1.
#pragma once

class CCrashReporter {
 public:
  // Creates the reporter, makes it the process-wide one and sets all handlers.
  static CCrashReporter* Install();
  // Puts the previous handlers back and destroys the reporter.
  static void Uninstall(CCrashReporter* reporter);
};
