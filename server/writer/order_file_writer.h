// Performs the order-id records (kind 3): each replaces
// "<root>/order_id/Order.file" whole with its text.
// Owned by CFilesManage. Thread: the writer thread only, once it runs;
// SetRoot before that.
#pragma once

#include <cstdint>
#include <string>

class CWriteReporter;

class COrderFileWriter {
 public:
  explicit COrderFileWriter(CWriteReporter* report) : report_(report) {}

  void SetRoot(const std::string& root) { root_ = root; }

  // Type 102 replaces the file with `text` up to its NUL, within `length`
  // bytes; other types do nothing.
  void Perform(int type, const char* text, uint64_t length);

  // Whether the record replaces the file; of a batch's such records only
  // the last needs performing.
  static bool ReplacesFile(int type);

 private:
  CWriteReporter* const report_;
  std::string root_ = ".";
};
