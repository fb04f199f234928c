/*
 * Gives tests a scratch directory, plain file access, a polling wait and a record of log lines.
 * TempDir owns its directory from construction to destruction, and Write creates missing parents
 * on the way. LogCapture registers its own address with the log, and the static Sink turns that
 * address back into the object to append each line.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/whole_file.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/workshop_test_XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  std::filesystem::path full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  WriteFile(full.string(), text);
}

bool ReadFile(const std::string& path, std::string* out) {
  out->clear();
  return ReadWholeFile(path, out);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so even a limit of 0 checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

LogCapture::LogCapture() { SetLogSink(&LogCapture::Sink, this); }

// The previous sink is not brought back, so captures must not be nested.
LogCapture::~LogCapture() { SetLogSink(nullptr, nullptr); }

void LogCapture::Sink(void* context, const char* line) {
  static_cast<LogCapture*>(context)->lines_.emplace_back(line);
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string LogCapture::Dump() const {
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  return all;
}

}  // namespace testing_support
