#include "server/writer/write_reporter.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "server/writer/file_replace.h"

namespace {

// The file in `dir` that each replacement is written to first; names
// starting with '.' are never taken for snapshots.
constexpr char kPartialName[] = ".writing";

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CWriteReporter::NotOpened(const std::string& path) {
  std::printf("The file %s was not opened\n", path.c_str());
  std::fflush(stdout);
}

void CWriteReporter::NotWritten(int kind, const std::string& path, const std::string& reason) {
  std::printf("The file %s was not written: %s\n", path.c_str(), reason.c_str());
  std::fflush(stdout);
  if (kind < 0 || kind >= kKinds) return;
  const int64_t now = clock_ != nullptr ? clock_() : SteadyMs();
  if (error_reported_[kind] && now - last_error_ms_[kind] < interval_ms_) return;
  error_reported_[kind] = true;
  last_error_ms_[kind] = now;
  // Through the log facility like any line; a log file that cannot be
  // written shows it on the console only.
  LOG_ERROR("CFilesManage::ProcessMsg", "file not written, kind:", kind, ",file:", path,
            ",reason:", reason);
}

bool ReplaceReported(CWriteReporter* report, int kind, const std::string& dir,
                     const std::string& path, const char* text, uint64_t length, bool durable) {
  std::string reason;
  bool opened = false;
  if (ReplaceFileWhole(dir, path, kPartialName, text, strnlen(text, length), durable, &reason,
                       &opened)) {
    return true;
  }
  if (!opened) {
    report->NotOpened(path);
  } else {
    report->NotWritten(kind, path, reason);
  }
  return false;
}
