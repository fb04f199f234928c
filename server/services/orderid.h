// Order ids of the logic module: "<prefix>_<line>_<n>", counting per
// production line across restarts. The state lives in ./order_id/Order.file,
// loaded once at start-up. What the file records for a line is a mark at or
// ahead of the ids given out: an id past the mark is given only once a new
// mark is on the disk, so after a crash ids skip but never repeat. An
// orderly stop records the exact counters.
// Ownership: one per server, owned by CWorkshop.
// Thread: the main loop thread only (it writes the file itself, synced, so
// an id never leaves before the mark that covers it is durable).
#pragma once

#include <cstdint>
#include <map>
#include <string>

class COrderId {
 public:
  // Room for an id and its NUL in the buffer shared by all draws.
  static constexpr int kIdBuffer = 128;
  // How far a new mark runs ahead of the id that needed it: one synced
  // write per this many ids of a line.
  static constexpr int32_t kMarkAhead = 1000;

  COrderId() = default;
  COrderId(const COrderId&) = delete;
  COrderId& operator=(const COrderId&) = delete;

  // Loads the file. A missing file is a fresh start (INFO line); one that
  // exists but cannot be read or parsed, or holds entries of the wrong type,
  // gives false after one ERROR line naming it: counting again from 1 would
  // hand out ids a second time.
  bool Init();
  // The next id of the line, formatted with the prefix given here. The first
  // prefix a line draws with is the one the file records. "" (with an ERROR
  // line, nothing counted) when the id would not fit the buffer, or when the
  // new mark it needs could not be written. The text stays valid until the
  // next call.
  const char* GetOrderId(const char* prefix, int line_id);
  // Writes the exact counters (an orderly stop); false when the file could
  // not be written, after an ERROR line. The marks then stay the file's.
  bool SaveFile();

  // Ids given out since the start (refused draws do not count).
  uint64_t given() const { return given_; }

  // REQUIRES: called before Init. The directory standing for "." in the
  // file's path (tests use a temporary one).
  void SetRoot(const std::string& root) { root_ = root; }

 private:
  std::string FilePath() const;
  bool Load(const std::string& path, const std::string& text);
  // Replaces the file, synced, with `numbers` for every line; false after
  // the ERROR line of `func` (one for a run of failures).
  bool Write(const char* func, const std::map<int32_t, int32_t>& numbers);

  std::string root_ = ".";
  std::map<int32_t, int32_t> counters_;      // line id -> last number given out
  std::map<int32_t, int32_t> marks_;         // line id -> number the file records
  std::map<int32_t, std::string> prefixes_;  // line id -> first prefix recorded
  bool write_failing_ = false;
  uint64_t given_ = 0;
  char id_[kIdBuffer] = {};
};
