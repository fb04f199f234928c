// Performs the cache records of objects (kind 2): a snapshot replaces the
// object's file "<root>/cache_obj/<line id>/<name>" whole, a removal deletes
// it. Owned by CFilesManage. Thread: the writer thread only, once it runs;
// SetRoot before that.
#pragma once

#include <cstdint>
#include <string>

class CWriteReporter;

class CCacheFileWriter {
 public:
  explicit CCacheFileWriter(CWriteReporter* report) : report_(report) {}

  void SetRoot(const std::string& root) { root_ = root; }

  // Type 100 replaces the file, type 101 removes it; other types and
  // payloads too short for the line id and name field do nothing. False
  // when the file could not be replaced or removed (reported). `*dir_out`,
  // when given, is the directory the file lies in.
  bool Perform(int type, const char* payload, uint64_t length, std::string* dir_out = nullptr);

  // The file a record replaces or removes, as one key (line id and name);
  // empty for a record that touches no file. Of a batch's records with one
  // key only the last needs performing.
  static std::string FileKey(int type, const char* payload, uint64_t length);

 private:
  CWriteReporter* const report_;
  std::string root_ = ".";
};
