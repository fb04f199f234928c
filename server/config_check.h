// `workshop --check`: reads what a start reads (the INI file, the class
// definitions, every configuration file of the resource directory,
// Order.file and the object cache) and loads the logic module, without
// starting anything and without writing a byte. Every problem found is named
// with its file and, where the file says, the key or line.
// Thread: the main thread, instead of a start.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct WorkshopOptions;

// The problems found, one text each ("<file>: <what>"); empty when sound.
std::vector<std::string> CheckConfiguration(const WorkshopOptions& options);

// Prints "configuration ok" on `out` (exit code 0) or every problem and
// their count on `err` (exit code 2); the exit code.
int RunConfigurationCheck(const WorkshopOptions& options, std::FILE* out, std::FILE* err);
