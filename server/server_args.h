// The server's command line. With no arguments the server starts as it
// always has; --help and --version answer and exit; anything else is
// refused, so a mistyped option is never silently taken for a start.
// Thread: the main thread, before anything else runs.
#pragma once

#include <cstdio>

// Exit code for a refused command line.
constexpr int kBadArgumentsExit = 2;

const char* ServerUsageText();
// -1 when the server is to start; otherwise the text has been printed (usage
// on `err` for a refused argument) and the result is the exit code.
int HandleServerArgs(int argc, char** argv, std::FILE* out, std::FILE* err);
