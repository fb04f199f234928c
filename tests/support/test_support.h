// Helpers shared by the tests: temporary directories, file reading, bounded
// waits and a log sink that records lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to <dir>/<name>, creating parent directories.
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

bool ReadFile(const std::string& path, std::string* out);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Polls `done` every millisecond until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Installs a sink that keeps every built log line; restores no sink (the
// process default) when destroyed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<std::string>& lines() const { return lines_; }
  // Lines that contain `text`.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear() { lines_.clear(); }
  std::string Dump() const;

 private:
  static void Sink(void* context, const char* line);
  std::vector<std::string> lines_;
};

}  // namespace testing_support
