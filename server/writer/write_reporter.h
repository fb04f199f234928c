// How the writer thread reports a file it could not open or write: a console
// line for every failure, and an ERROR line through the log facility at most
// once per interval for each kind of record, so a full disk cannot flood the
// log queue. Owned by CFilesManage and shared with its per-kind file writers.
// Thread: the writer thread only.
#pragma once

#include <cstdint>
#include <string>

class CWriteReporter {
 public:
  // ERROR lines of one kind are spaced by at least `interval_ms`.
  explicit CWriteReporter(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // The clock the ERROR lines are spaced by (milliseconds); null: the
  // monotonic clock.
  void SetClock(int64_t (*now_ms)()) { clock_ = now_ms; }

  // Console: "The file <path> was not opened".
  void NotOpened(const std::string& path);
  // Console: "The file <path> was not written: <reason>"; an ERROR line too
  // unless one for `kind` was logged within the interval.
  void NotWritten(int kind, const std::string& path, const std::string& reason);

 private:
  static constexpr int kKinds = 4;  // indexed by record kind

  const int64_t interval_ms_;
  int64_t (*clock_)() = nullptr;
  int64_t last_error_ms_[kKinds] = {};
  bool error_reported_[kKinds] = {};
};

// Replaces `path` (a file in `dir`) by `text` up to its NUL, within
// `length` bytes, through a partial file in `dir`, and reports a failure
// with `report` for `kind`; false then. With `durable` the file and its
// directory are synced.
bool ReplaceReported(CWriteReporter* report, int kind, const std::string& dir,
                     const std::string& path, const char* text, uint64_t length,
                     bool durable = false);
