/*
 * Frames records with a length and CRC in memory, appends them to numbered segment files and reads
 * them back after a restart. Add only fills pending_; WriteOut moves those bytes to the open
 * segment, and a sync call then makes them durable. Sealing turns the open segment into an entry
 * of sealed_, and Cut deletes such segments up to a number the caller gives. Replay belongs before
 * the first WriteOut, because it sets last_number_, from which new segment numbers follow.
 */
#include "server/writer/cache_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/whole_file.h"
#include "server/writer/cache_path.h"
#include "tools/unique_handle.h"

namespace {

constexpr uint64_t kRecordHead = 8;  // body length, CRC-32 of the body
// A body longer than this is taken for damage, not for a record.
constexpr uint32_t kMaxBody = 1u << 30;
constexpr char kSegmentSuffix[] = ".journal";

// Carries byte value n through eight steps of the bit-reversed CRC-32 polynomial: 128 shifts down
// to 1 in seven steps, and the eighth gives 0xEDB88320.
uint32_t CrcTableEntry(uint32_t n) {
  for (int k = 0; k < 8; ++k) n = (n & 1) ? 0xEDB88320u ^ (n >> 1) : n >> 1;
  return n;
}

struct CrcTable {
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) entries[i] = CrcTableEntry(i);
  }
};

bool SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// The segment number of a file name "<20 digits>.journal", or 0.
uint64_t SegmentNumber(const char* name) {
  const size_t n = std::strlen(name);
  // sizeof counts the terminator, so the suffix is 8 long and a whole name 28. Returning 0 can
  // mean "no segment" because numbering starts at 1.
  const size_t suffix = sizeof(kSegmentSuffix) - 1;
  if (n != 20 + suffix || std::strcmp(name + 20, kSegmentSuffix) != 0) return 0;
  uint64_t number = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    number = number * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return number;
}

}  // namespace

uint32_t CCacheJournal::Crc32(const char* data, uint64_t length) {
  static const CrcTable table;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) {
    crc = table.entries[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

CCacheJournal::~CCacheJournal() { Close(); }

std::string CCacheJournal::Dir() const { return CacheRootDir(root_) + "/journal"; }

std::string CCacheJournal::SegmentPath(uint64_t number) const {
  char name[40];
  std::snprintf(name, sizeof(name), "%020llu%s", static_cast<unsigned long long>(number),
                kSegmentSuffix);
  return Dir() + "/" + name;
}

void CCacheJournal::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The CRC covers type and payload but not the length: a 68-byte payload makes a body of 72 and
// adds 80 bytes to pending_.
void CCacheJournal::Add(int type, const char* payload, uint64_t length) {
  const uint32_t body = static_cast<uint32_t>(4 + length);
  const size_t at = pending_.size();
  pending_.resize(at + kRecordHead + body);
  char* out = &pending_[at];
  const int32_t t = type;
  std::memcpy(out + kRecordHead, &t, 4);
  if (length != 0) std::memcpy(out + kRecordHead + 4, payload, length);
  const uint32_t crc = Crc32(out + kRecordHead, body);
  std::memcpy(out, &body, 4);
  std::memcpy(out + 4, &crc, 4);
}

bool CCacheJournal::WriteOut(std::string* path, std::string* reason) {
  if (pending_.empty()) return true;
  if (fd_ < 0) {
    mkdir(CacheRootDir(root_).c_str(), 0755);
    mkdir(Dir().c_str(), 0755);
    const uint64_t number = last_number_ + 1;
    *path = SegmentPath(number);
    // O_APPEND matters after a failed write: once ftruncate cuts the segment, the next write lands
    // at the new end, not at the old offset beyond it.
    fd_ = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      *reason = std::strerror(errno);
      return false;
    }
    last_number_ = number;
    open_number_ = number;
    open_size_ = 0;
    dir_unsynced_ = true;
  }
  *path = SegmentPath(open_number_);
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reason = std::strerror(n == 0 ? EIO : errno);
      // A record cut by the failure would end the segment on replay and
      // hide every record after it: cut the segment back to whole records.
      if (done != 0 && ftruncate(fd_, static_cast<off_t>(open_size_)) != 0) {
        // The cut itself failed: go on in a fresh segment, the torn one ends
        // where it is.
        disk_bytes_ += done;
        // The torn bytes count in the size, so Cut later subtracts what was added. pending_ stays
        // whole and goes to the next segment, so replay may see a record twice.
        sealed_.emplace_back(open_number_, open_size_ + done);
        Close();
        open_number_ = 0;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Advances only by complete batches, so open_size_ is always a record boundary to cut back to.
  open_size_ += done;
  disk_bytes_ += done;
  pending_.clear();
  unsynced_ = true;
  return true;
}

bool CCacheJournal::Sync(std::string* reason) {
  if (fd_ >= 0 && unsynced_ && fdatasync(fd_) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  if (dir_unsynced_ && !SyncDir(Dir())) {
    *reason = std::strerror(errno);
    return false;
  }
  unsynced_ = false;
  dir_unsynced_ = false;
  return true;
}

uint64_t CCacheJournal::Seal() {
  if (fd_ >= 0) {
    sealed_.emplace_back(open_number_, open_size_);
    Close();
    open_number_ = 0;
  }
  return last_number_;
}

// Clearing fd_ without Close leaves the descriptor open for the caller. Later writes go to a
// higher number, so Cut with the returned one spares them.
uint64_t CCacheJournal::SealKeep(int* fd) {
  *fd = -1;
  if (fd_ >= 0) {
    sealed_.emplace_back(open_number_, open_size_);
    *fd = fd_;
    fd_ = -1;
    open_number_ = 0;
  }
  return last_number_;
}

// The duplicate refers to the same open file, so it stays usable for a sync after the journal
// closes its own descriptor.
int CCacheJournal::DupHandle() const { return fd_ >= 0 ? dup(fd_) : -1; }

bool CCacheJournal::TakeNewSegment() {
  const bool made = dir_unsynced_;
  dir_unsynced_ = false;
  return made;
}

bool CCacheJournal::SyncHandle(int fd, bool dir_too, std::string* reason) const {
  if (fd >= 0 && fdatasync(fd) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  if (dir_too && !SyncDir(Dir())) {
    *reason = std::strerror(errno);
    return false;
  }
  return true;
}

// With 3, 4 and 5 sealed, a last of 4 deletes 3 and 4 and keeps 5. The open segment is not in
// sealed_, so it is left alone.
void CCacheJournal::Cut(uint64_t last) {
  bool removed = false;
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (const auto& [number, size] : sealed_) {
    if (number <= last && std::remove(SegmentPath(number).c_str()) == 0) {
      disk_bytes_ -= std::min(disk_bytes_, size);
      removed = true;
    } else if (number > last) {
      kept.emplace_back(number, size);
    }
  }
  sealed_.swap(kept);
  if (removed) SyncDir(Dir());
}

CCacheJournal::ReplayResult CCacheJournal::Replay(const Visit& visit) {
  ReplayResult result;
  std::vector<uint64_t> numbers;
  {
    UniqueHandle<DIR, closedir> listing(opendir(Dir().c_str()));
    if (!listing) return result;
    while (const dirent* entry = readdir(listing.get())) {
      const uint64_t number = SegmentNumber(entry->d_name);
      if (number != 0) numbers.push_back(number);
    }
  }
  // readdir promises no order, and the caller lets later records override earlier ones, so
  // segments must be visited by number.
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t number : numbers) {
    std::string text;
    const std::string path = SegmentPath(number);
    if (!ReadWholeFile(path, &text)) {
      result.torn.push_back(path);
      continue;
    }
    ++result.segments;
    result.last_segment = number;
    sealed_.emplace_back(number, text.size());
    disk_bytes_ += text.size();
    uint64_t pos = 0;
    while (pos < text.size()) {
      uint32_t body = 0;
      uint32_t crc = 0;
      if (text.size() - pos < kRecordHead) break;
      std::memcpy(&body, text.data() + pos, 4);
      std::memcpy(&crc, text.data() + pos + 4, 4);
      // The type alone needs 4 bytes. Comparing with what is left after the head keeps the read
      // inside text: with 100 bytes left, a body may have at most 92.
      if (body < 4 || body > kMaxBody || body > text.size() - pos - kRecordHead) break;
      const char* at = text.data() + pos + kRecordHead;
      if (Crc32(at, body) != crc) break;
      int32_t type = 0;
      std::memcpy(&type, at, 4);
      visit(type, at + 4, body - 4);
      ++result.records;
      pos += kRecordHead + body;
    }
    if (pos != text.size()) result.torn.push_back(path);
  }
  // Unreadable segments count too, so a new segment does not take, and truncate, the name of one
  // found here.
  if (!numbers.empty()) last_number_ = std::max(last_number_, numbers.back());
  return result;
}
