// Shared pieces of the fuzz targets: a log sink that drops every line, and a
// private scratch directory for the readers that only take a file.
// Thread: the fuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Installs a sink that discards log lines; the log macros need one.
void QuietLog();

// A directory of this process, made on the first call and kept until exit.
const std::string& ScratchDir();

// Writes `data` to `path`, replacing the file; false when it cannot.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz
