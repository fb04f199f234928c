// Appends log records to the day's log file, "<root>/log/yyyymmdd_<name>.log";
// past the size limit the day goes on in "<that>.1", ".2", ...
// The file stays open between records; it is reopened when the date
// changes, when it was moved away, or after a failed write.
// Owned by CFilesManage. Thread: the writer thread only, once it runs; the
// setters before that.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/whole_file.h"

class CWriteReporter;

class CLogFileWriter {
 public:
  explicit CLogFileWriter(CWriteReporter* report) : report_(report) {}

  void SetRoot(const std::string& root) { root_ = root; }
  // The suffix of the log file names.
  void SetName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  // The most a file of the day takes before the next part begins; 0: no
  // limit. Any thread.
  void SetMaxBytes(uint64_t bytes) { max_bytes_.store(bytes); }

  // A batch of records begins: its first record makes sure the open file is
  // still the one its path names.
  void BeginBatch() { checked_ = false; }
  // Appends `text` up to its NUL, within `length` bytes, to the file of
  // today's local date.
  void Write(const char* text, uint64_t length);
  // Pushes buffered text to the file; a failure closes it.
  void Flush();
  void Close() { file_.reset(); }

 private:
  static std::string PartPath(const std::string& day_path, int part);
  // Opens the day's log file unless the open one is still it.
  bool Open(const std::string& path, int date);

  CWriteReporter* const report_;
  std::string root_ = ".";
  std::string name_;
  FilePtr file_;
  std::string path_;
  int date_ = 0;  // yyyymmdd of the open file
  std::atomic<uint64_t> max_bytes_{0};
  int part_ = 0;          // 0: the day's file itself, else its ".<part>"
  int part_date_ = 0;     // the date `part_` belongs to
  uint64_t size_ = 0;     // bytes in the open file
  bool checked_ = false;  // whether this batch made sure it is still the path's file
};
