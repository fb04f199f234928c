/*
 * Silences the log and turns input bytes into files under one scratch directory per process, each
 * closed before the reader under test opens it.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace fuzz {

namespace {
void Drop(void*, const char*) {}

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
}  // namespace

void QuietLog() { SetLogSink(&Drop, nullptr); }

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/workshop-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern then holds the real directory name.
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  // For size 0 the open has already left an empty file, so nothing is written and data is not
  // read.
  return size == 0 || std::fwrite(data, 1, size, file.get()) == size;
}

}  // namespace fuzz
