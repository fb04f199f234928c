// The cache journal: every snapshot and removal of a cached object, appended
// in the order it was acknowledged to numbered segment files under
// "<root>/cache_obj/journal/", ahead of the object's own file. Appending is
// one sequential write per batch and one fsync per second, whatever the
// rate; the per-object files follow lazily, and a segment is removed once
// the files it covers are durable. Each record carries its length and a
// CRC-32, so a record cut short by a crash (a torn tail) is recognised and
// ignored on replay.
// Record: 4-byte body length, 4-byte CRC-32 of the body, then the body:
// 4-byte record type (100 snapshot, 101 removal) and the cache payload
// (line id, 64-byte name field, text).
// Ownership: owned by CFilesManage. Thread: one at a time (the writer's
// thread appends and its sync thread syncs and seals, under the writer's
// lock); the fsyncs themselves go through handles taken under it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CCacheJournal {
 public:
  CCacheJournal() = default;
  ~CCacheJournal();
  CCacheJournal(const CCacheJournal&) = delete;
  CCacheJournal& operator=(const CCacheJournal&) = delete;

  void SetRoot(const std::string& root) { root_ = root; }
  // "<root>/cache_obj/journal"
  std::string Dir() const;

  // Adds a record to the bytes not yet written.
  void Add(int type, const char* payload, uint64_t length);
  uint64_t PendingBytes() const { return pending_.size(); }
  // Appends the pending bytes to the open segment (opening a new one when
  // none is open). False with `*reason` when they could not all be written:
  // the segment is cut back to its last whole record and the bytes stay
  // pending for the next try.
  bool WriteOut(std::string* path, std::string* reason);
  // Whether bytes were written since the last Sync.
  bool Unsynced() const { return unsynced_; }
  // fsyncs the open segment, and the directory when a segment was made
  // since the last Sync. False with `*reason` on failure.
  bool Sync(std::string* reason);
  // Closes the open segment; the next write opens the following one.
  // Returns the number of the last segment written so far (0: none).
  uint64_t Seal();
  // As Seal, but hands the closed segment's descriptor to the caller
  // (`*fd`, -1 when none was open), which syncs and closes it.
  uint64_t SealKeep(int* fd);
  // A descriptor of the open segment for an fsync outside the lock, or -1;
  // the caller closes it.
  int DupHandle() const;
  // Whether a segment was made since the last call: its directory entry
  // needs a sync as well.
  bool TakeNewSegment();
  // Gives back what TakeNewSegment took, after a failed sync.
  void MarkNewSegment() { dir_unsynced_ = true; }
  // fdatasync of `fd` (when not -1), then of the directory when `dir_too`.
  bool SyncHandle(int fd, bool dir_too, std::string* reason) const;
  // Removes every segment numbered up to `last` and syncs the directory.
  void Cut(uint64_t last);
  // Bytes of the segments on disk.
  uint64_t DiskBytes() const { return disk_bytes_; }

  struct ReplayResult {
    uint64_t records = 0;
    uint64_t segments = 0;
    uint64_t last_segment = 0;
    // Segments whose end held a torn or damaged record, and their paths.
    std::vector<std::string> torn;
  };
  using Visit = std::function<void(int type, const char* payload, uint64_t length)>;
  // Reads every segment in "<root>/cache_obj/journal" in order and calls
  // `visit` for each whole record; a segment's first record that is cut or
  // fails its CRC ends that segment. Also makes the next segment number
  // follow the last one found.
  ReplayResult Replay(const Visit& visit);

  static uint32_t Crc32(const char* data, uint64_t length);

 private:
  std::string SegmentPath(uint64_t number) const;
  void Close();

  std::string root_ = ".";
  std::string pending_;
  int fd_ = -1;
  uint64_t open_number_ = 0;  // the open segment, 0: none
  uint64_t last_number_ = 0;  // the highest segment number made or found
  uint64_t open_size_ = 0;    // bytes of whole records in the open segment
  uint64_t disk_bytes_ = 0;
  bool unsynced_ = false;
  bool dir_unsynced_ = false;
  // Sizes of the sealed segments still on disk, by number.
  std::vector<std::pair<uint64_t, uint64_t>> sealed_;
};
