// The server's command line. With no arguments the server starts as it
// always has; --config and --chdir change where it reads and writes;
// --check reads everything a start would read and says what is wrong;
// --help and --version answer and exit; anything else is refused, so a
// mistyped option is never silently taken for a start.
// Thread: the main thread, before anything else runs.
#pragma once

#include <cstdio>
#include <string>

// Exit code for a refused command line, and for a configuration --check
// found problems in.
constexpr int kBadArgumentsExit = 2;

struct ServerArgs {
  std::string config;  // --config: the INI file; empty: beside the executable
  std::string chdir;   // --chdir: the run directory; empty: the current one
  bool check = false;  // --check, -t
};

const char* ServerUsageText();
// -1 when the server is to start (or check) with `*args`; otherwise the
// text has been printed (usage on `err` for a refused argument) and the
// result is the exit code.
int HandleServerArgs(int argc, char** argv, std::FILE* out, std::FILE* err, ServerArgs* args);
