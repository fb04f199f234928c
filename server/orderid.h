// Order ids of the logic module: "<prefix>_<line>_<n>", counting per
// production line across restarts. The state lives in ./order_id/Order.file,
// loaded once at start-up and rewritten (through the file writer) after
// every id drawn.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CFilesManage;

class COrderId {
 public:
  // Room for an id and its NUL in the buffer shared by all draws.
  static constexpr int kIdBuffer = 128;

  // `writer` receives the file records; nullptr means the process-wide
  // writer (CFilesManage::Instance), looked up at each save.
  explicit COrderId(CFilesManage* writer = nullptr);
  COrderId(const COrderId&) = delete;
  COrderId& operator=(const COrderId&) = delete;

  // Loads the file. Always true: a missing or unreadable file is a fresh
  // start, and malformed entries are skipped.
  bool Init();
  // The next id of the line, formatted with the prefix given here. The first
  // prefix a line draws with is the one the file records. "" (with an ERROR
  // line, nothing counted) when the id would not fit the buffer. The text
  // stays valid until the next call.
  const char* GetOrderId(const char* prefix, int line_id);
  // Queues the whole file anew. Always true; a record the full writer queue
  // refuses is lost, and the next draw carries the state again.
  bool SaveFile();

  // REQUIRES: called before Init. The directory standing for "." in the
  // file's path (tests use a temporary one).
  void SetRoot(const std::string& root) { root_ = root; }

 private:
  std::string FilePath() const;
  void Load(const std::string& path, const std::string& text);

  CFilesManage* writer_;
  std::string root_ = ".";
  std::map<int32_t, int32_t> counters_;      // line id -> last number given out
  std::map<int32_t, std::string> prefixes_;  // line id -> first prefix recorded
  char id_[kIdBuffer] = {};
};
