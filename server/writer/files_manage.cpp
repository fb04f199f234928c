#include "server/writer/files_manage.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "server/writer/cache_path.h"

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsCacheRecord(int kind, int type) {
  return kind == kFileKindCacheObject &&
         (type == kFileTypeCacheWrite || type == kFileTypeCacheRemove);
}

// Everything written on the file system the cache lies on reaches the disk:
// one call for a whole pass of files instead of one fsync per file.
bool SyncFileSystem(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = syncfs(fd) == 0;
  close(fd);
  return synced;
}

// Stop signals, and those the loop acts on (a dump, the log reopened), are
// handled on another thread, which may wait for the writer's threads; they
// must not interrupt the writing itself.
void BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&stops, signo);
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

constexpr uint64_t kRecordHeader = 16;  // 8-byte length, 4-byte kind, 4-byte type

std::unique_ptr<CFilesManage> g_instance;
// The same instance for signal handlers, which may not touch g_instance.
std::atomic<CFilesManage*> g_instance_ptr{nullptr};
std::once_flag g_instance_once;

// Record buffers are mappings of their own rather than heap blocks. A buffer
// grows while the disk lags behind; freed to the heap, a block that large
// would raise glibc's mmap threshold and come back from an arena that keeps
// its pages, so the process would hold the lag's peak for good.
constexpr uint64_t kBufferFloor = 64 * 1024;
// A buffer larger than this gives back what its batches leave unused.
constexpr uint64_t kBufferKeep = 1024 * 1024;

uint64_t PageRound(uint64_t n) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

void Grow(char*& data, uint64_t& capacity, uint64_t needed) {
  uint64_t next = capacity * 2;
  if (next < needed) next = needed * 2;
  if (next < kBufferFloor) next = kBufferFloor;
  next = PageRound(next);
  void* bigger = data == nullptr ? mmap(nullptr, next, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(data, capacity, next, MREMAP_MAYMOVE);
  if (bigger == MAP_FAILED) std::abort();  // out of memory: nothing sane is left to do
  data = static_cast<char*>(bigger);
  capacity = next;
}

// After a batch of `used` bytes: a buffer four times larger than that, and
// past kBufferKeep, shrinks to twice the batch, so a short lag leaves no
// lasting peak while a steady load does not grow and shrink by turns.
void ShrinkTo(char* data, uint64_t& capacity, uint64_t used) {
  if (capacity <= kBufferKeep || used > capacity / 4) return;
  uint64_t next = PageRound(used * 2);
  if (next < kBufferKeep) next = kBufferKeep;
  // Shrinking in place never moves the mapping; a refusal keeps it whole.
  if (mremap(data, capacity, next, 0) != MAP_FAILED) capacity = next;
}

void FreeBuffer(char* data, uint64_t capacity) {
  if (data != nullptr) munmap(data, capacity);
}

struct Record {
  int kind;
  int type;
  const char* payload;
  uint64_t length;
};

// The file a record replaces or removes whole, as a key across kinds; empty
// for a record that is not one of those.
std::string WholeFileOf(const Record& r) {
  if (r.kind == kFileKindCacheObject) {
    const std::string key = CCacheFileWriter::FileKey(r.type, r.payload, r.length);
    return key.empty() ? key : "c" + key;
  }
  if (r.kind == kFileKindOrderId && COrderFileWriter::ReplacesFile(r.type)) return "o";
  return std::string();
}

// Of the replacements and removals of one file in a batch only the last
// counts: performing just that one leaves each file as performing all of
// them would, for a fraction of the disk work. Marks the others.
std::vector<bool> Superseded(const std::vector<Record>& records) {
  std::unordered_map<std::string, size_t> last;
  std::vector<std::string> files(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    files[i] = WholeFileOf(records[i]);
    if (!files[i].empty()) last[files[i]] = i;
  }
  std::vector<bool> superseded(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    superseded[i] = !files[i].empty() && last[files[i]] != i;
  }
  return superseded;
}

}  // namespace

CFilesManage::CFilesManage() = default;

CFilesManage::~CFilesManage() {
  StopAndJoin();
  FreeBuffer(queue_.producer.data, queue_.producer.capacity);
  FreeBuffer(queue_.consumer.data, queue_.consumer.capacity);
}

CFilesManage* CFilesManage::Instance() {
  std::call_once(g_instance_once, [] {
    g_instance.reset(new CFilesManage());
    g_instance_ptr.store(g_instance.get());
  });
  return g_instance.get();
}

void CFilesManage::DestroyInstance() {
  g_instance_ptr.store(nullptr);
  g_instance.reset();
}

bool CFilesManage::Idle() const {
  // The count first: the writer marks itself busy before it empties the count.
  return queue_.count.load() == 0 && !busy_.load();
}

CFilesManage* CFilesManage::InstanceIfCreated() { return g_instance_ptr.load(); }

uint64_t CFilesManage::QueuedBytes() {
  std::lock_guard<std::mutex> guard(queue_.lock);
  return queue_.producer.used;
}

uint64_t CFilesManage::BufferBytes() {
  std::lock_guard<std::mutex> guard(queue_.lock);
  return queue_.producer.capacity + queue_.consumer.capacity;
}

bool CFilesManage::InstanceIdle() {
  const CFilesManage* files = g_instance_ptr.load();
  return files == nullptr || files->Idle();
}

void CFilesManage::SetRoot(const std::string& root) {
  log_.SetRoot(root);
  cache_.SetRoot(root);
  order_.SetRoot(root);
  journal_.SetRoot(root);
  root_ = root;
}

int64_t CFilesManage::NowMs() const { return clock_ != nullptr ? clock_() : SteadyMs(); }

void CFilesManage::RequestSync() {
  sync_requested_.store(true);
  sync_wake_.notify_one();
}

void CFilesManage::SyncWhenWritten() {
  // Only ever raised: a mark the writer has not reached yet still stands
  // for the records before it.
  const uint64_t accepted = accepted_.load();
  uint64_t mark = sync_mark_.load();
  while (mark < accepted && !sync_mark_.compare_exchange_weak(mark, accepted)) {
  }
  // The writer thread wakes the sync thread once the batch is in.
  if (written_.load() >= accepted) sync_wake_.notify_one();
}

bool CFilesManage::Behind() const {
  return queued_bytes_.load(std::memory_order_relaxed) +
                 journal_pending_.load(std::memory_order_relaxed) >
             byte_limit_.load(std::memory_order_relaxed) ||
         journal_bytes_.load(std::memory_order_relaxed) > journal_limit_;
}

bool CFilesManage::CaughtUp() const {
  return queued_bytes_.load(std::memory_order_relaxed) +
                 journal_pending_.load(std::memory_order_relaxed) <=
             byte_limit_.load(std::memory_order_relaxed) / 2 &&
         journal_bytes_.load(std::memory_order_relaxed) <= journal_limit_ / 4 * 3;
}

WriterFigures CFilesManage::Figures() {
  WriterFigures f;
  f.queued_bytes = queued_bytes_.load();
  f.journal_pending = journal_pending_.load();
  f.journal_bytes = journal_bytes_.load();
  f.files_pending = files_pending_count_.load();
  f.accepted = accepted_.load();
  f.durable = durable_.load();
  const int64_t now = NowMs();
  const int64_t undurable = undurable_since_ms_.load();
  f.journal_age_ms = undurable != 0 && f.accepted != f.durable ? now - undurable : 0;
  const int64_t files = files_since_ms_.load();
  f.files_age_ms = files != 0 ? now - files : 0;
  f.write_failures = write_failures_.load();
  return f;
}

void CFilesManage::SetByteLimit(uint64_t limit) {
  std::lock_guard<std::mutex> guard(queue_.lock);
  queue_.byte_limit = limit;
  byte_limit_.store(limit == 0 ? UINT64_MAX : limit);
}

bool CFilesManage::PushMsg(int kind, int type, const void* payload, int length) {
  if (length < 0 || (length > 0 && payload == nullptr)) return false;
  const uint64_t n = static_cast<uint64_t>(length);
  {
    std::lock_guard<std::mutex> guard(queue_.lock);
    RecordBuffer& buf = queue_.producer;
    // A snapshot or removal is never lost here: past the limit the writer
    // reports itself behind and the server slows what produces them.
    const bool cache = IsCacheRecord(kind, type);
    if (!cache && kind != kFileKindOrderId && queue_.byte_limit != 0 &&
        buf.used >= queue_.byte_limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (cache) {
      if (accepted_.load(std::memory_order_relaxed) == durable_.load(std::memory_order_relaxed)) {
        undurable_since_ms_.store(NowMs(), std::memory_order_relaxed);
      }
      accepted_.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t needed = buf.used + n + kRecordHeader;
    if (needed > buf.capacity) Grow(buf.data, buf.capacity, needed);
    char* at = buf.data + buf.used;
    std::memcpy(at, &n, 8);
    std::memcpy(at + 8, &kind, 4);
    std::memcpy(at + 12, &type, 4);
    if (n != 0) std::memcpy(at + kRecordHeader, payload, n);
    buf.used = needed;
    queued_bytes_.store(needed, std::memory_order_relaxed);
    queue_.count.fetch_add(1, std::memory_order_release);
  }
  queue_.wake.notify_one();
  return true;
}

void CFilesManage::Run(CFilesManage* self) {
  // A stop signal is handled on another thread, which may wait for this one
  // to finish what is queued; it must not interrupt the writing itself. The
  // same for the signals the loop acts on (a dump, the log reopened).
  BlockStopSignals();
  FileQueue& queue = self->queue_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue.lock);
      auto ready = [self, &queue] {
        return self->stop_.load(std::memory_order_acquire) ||
               queue.count.load(std::memory_order_acquire) != 0;
      };
      // Journal bytes a failing disk refused are tried again; otherwise the
      // writer sleeps until a record arrives.
      if (self->journal_pending_.load() != 0) {
        queue.wake.wait_for(lock, std::chrono::milliseconds(10), ready);
      } else {
        queue.wake.wait(lock, ready);
      }
    }
    if (self->stop_.load(std::memory_order_acquire)) break;
    self->PerformQueued();
    self->WriteJournal(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Records queued before the stop are still owed to the disk.
  self->PerformQueued();
  self->WriteJournal(true);
}

void CFilesManage::SyncRun(CFilesManage* self) {
  BlockStopSignals();
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(self->sync_lock_);
      self->sync_wake_.wait_for(lock, std::chrono::milliseconds(10), [self] {
        return self->sync_stop_ || self->sync_requested_.load() || self->MarkReached();
      });
      stopping = self->sync_stop_;
    }
    self->SyncStep(stopping);
    if (stopping) break;
  }
  // A pass running at the stop took only the files waiting when it began:
  // one more for those that came meanwhile, unless a file failed (the
  // journal keeps those for the next start).
  // With every file written, one more pass (of no files, then) seals and
  // cuts what the journal still holds.
  for (int more = 0; more < 2 && !self->pass_failed_; ++more) {
    {
      std::lock_guard<std::mutex> guard(self->state_lock_);
      if (self->files_pending_.empty() && self->journal_.DiskBytes() == 0) break;
    }
    self->SyncStep(true, true);
  }
}

void CFilesManage::WriteJournal(bool stopping) {
  std::lock_guard<std::mutex> guard(state_lock_);
  if (journal_.PendingBytes() == 0) return;
  const int64_t now = NowMs();
  if (!stopping && now < journal_retry_ms_) return;
  std::string path, reason;
  if (journal_.WriteOut(&path, &reason)) {
    written_.store(added_);
    journal_retry_ms_ = 0;
    // The tick's batch is in the journal: its sync need not wait.
    if (MarkReached()) {
      std::lock_guard<std::mutex> wake_guard(sync_lock_);
      sync_wake_.notify_one();
    }
  } else {
    write_failures_.fetch_add(1, std::memory_order_relaxed);
    report_.NotWritten(kFileKindCacheObject, path, reason);
    journal_retry_ms_ = now + kRetryMs;
  }
  journal_pending_.store(journal_.PendingBytes(), std::memory_order_relaxed);
  journal_bytes_.store(journal_.DiskBytes(), std::memory_order_relaxed);
}

bool CFilesManage::MarkReached() const {
  const uint64_t mark = sync_mark_.load();
  return mark > durable_.load() && written_.load() >= mark;
}

bool CFilesManage::SyncDue(bool stopping) {
  // A request with nothing to sync is answered already.
  const bool requested = sync_requested_.exchange(false);
  if (written_.load() == durable_.load()) return false;
  if (stopping || requested || MarkReached()) return true;
  const int64_t since = NowMs() - last_sync_ms_;
  // While the tick's batch is still going into the journal its own sync is
  // a moment away and covers whatever else waits: the interval's sync would
  // be a second one within the second. A writer that lags further syncs
  // what it has a little later.
  const bool batch_coming = sync_mark_.load() > written_.load();
  return since >= kSyncIntervalMs + (batch_coming ? kBatchWaitMs : 0);
}

void CFilesManage::SyncJournal(bool seal) {
  int fd = -1;
  uint64_t covered = 0;
  bool dir_too = false;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    covered = written_.load();
    dir_too = journal_.TakeNewSegment();
    if (seal) {
      // The pass takes every file waiting; the segments it covers end here.
      pass_sealed_ = journal_.SealKeep(&fd);
      pass_.clear();
      pass_.reserve(files_pending_.size());
      for (auto& entry : files_pending_) pass_.emplace_back(entry.first, std::move(entry.second));
      files_pending_.clear();
    } else {
      fd = journal_.DupHandle();
    }
  }
  const int64_t now = NowMs();
  std::string reason;
  const bool synced = journal_.SyncHandle(fd, dir_too, &reason);
  if (fd >= 0) close(fd);
  last_sync_ms_ = now;
  journal_syncs_.fetch_add(1);
  if (!synced) {
    // Tried again at the next interval, the directory included.
    write_failures_.fetch_add(1, std::memory_order_relaxed);
    files_report_.NotWritten(kFileKindCacheObject, journal_.Dir(), reason);
    if (dir_too) {
      std::lock_guard<std::mutex> guard(state_lock_);
      journal_.MarkNewSegment();
    }
    return;
  }
  if (covered > durable_.load()) durable_.store(covered);
  if (durable_.load() == accepted_.load()) {
    undurable_since_ms_.store(0);
  } else {
    undurable_since_ms_.store(last_swap_ms_.load());
  }
}

void CFilesManage::SyncStep(bool stopping, bool cut_all) {
  if (!pass_active_) {
    bool waiting = cut_all;
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      waiting = waiting || !files_pending_.empty();
    }
    // Passes come at the sync interval (or with nothing left to sync), and
    // after a failed one not before the retry time.
    const bool due = SyncDue(stopping);
    const bool clean = written_.load() == durable_.load();
    if (waiting && (stopping || NowMs() >= next_pass_ms_) && (due || clean)) {
      // A pass starts with a sync of everything it covers.
      SyncJournal(true);
      pass_pos_ = 0;
      pass_active_ = true;
      pass_failed_ = false;
      pass_dirs_.clear();
      pass_started_ms_ = NowMs();
    } else if (due) {
      SyncJournal(false);
    }
  }
  // The files of the pass, with the journal synced on time meanwhile.
  size_t done = 0;
  while (pass_active_ && pass_pos_ < pass_.size()) {
    if ((++done & 63) == 0) {
      if (SyncDue(stopping)) SyncJournal(false);
      files_pending_count_.store(FilesPendingCount(), std::memory_order_relaxed);
    }
    auto& [key, file] = pass_[pass_pos_++];
    if (!WriteCacheFile(file)) {
      pass_failed_ = true;
      // Tried again in a later pass, unless a newer record came meanwhile.
      std::lock_guard<std::mutex> guard(state_lock_);
      files_pending_.emplace(key, std::move(file));
    }
  }
  if (pass_active_) FinishPass();
  if (stopping && SyncDue(true)) SyncJournal(false);
  files_pending_count_.store(FilesPendingCount(), std::memory_order_relaxed);
}

uint64_t CFilesManage::FilesPendingCount() {
  std::lock_guard<std::mutex> guard(state_lock_);
  return files_pending_.size() + (pass_active_ ? pass_.size() - pass_pos_ : 0);
}

bool CFilesManage::WriteCacheFile(const PendingFile& file) {
  std::string dir;
  const bool done = cache_.Perform(file.type, file.payload.data(), file.payload.size(), &dir);
  if (!done) write_failures_.fetch_add(1, std::memory_order_relaxed);
  if (!dir.empty() && std::find(pass_dirs_.begin(), pass_dirs_.end(), dir) == pass_dirs_.end()) {
    pass_dirs_.push_back(dir);
  }
  return done;
}

void CFilesManage::FinishPass() {
  // The renames are durable once their directories are; the files' bytes
  // once the file system is synced.
  bool durable = SyncFileSystem(CacheRootDir(root_));
  const int error = errno;
  for (const std::string& dir : pass_dirs_) durable = SyncDirectory(dir) && durable;
  std::lock_guard<std::mutex> guard(state_lock_);
  pass_active_ = false;
  pass_.clear();
  pass_pos_ = 0;
  if (durable && !pass_failed_) {
    journal_.Cut(pass_sealed_);
  } else if (!durable) {
    write_failures_.fetch_add(1, std::memory_order_relaxed);
    files_report_.NotWritten(kFileKindCacheObject, CacheRootDir(root_), std::strerror(error));
  }
  const int64_t now = NowMs();
  next_pass_ms_ = pass_failed_ || !durable ? now + kRetryMs : now;
  files_since_ms_.store(files_pending_.empty() ? 0 : pass_started_ms_);
  journal_bytes_.store(journal_.DiskBytes(), std::memory_order_relaxed);
}

void CFilesManage::Recover() {
  std::unordered_map<std::string, PendingFile> latest;
  std::vector<std::string> order;
  const CCacheJournal::ReplayResult replay =
      journal_.Replay([&](int type, const char* payload, uint64_t length) {
        const std::string key = CCacheFileWriter::FileKey(type, payload, length);
        if (key.empty()) return;
        auto found = latest.find(key);
        if (found == latest.end()) {
          order.push_back(key);
          latest.emplace(key, PendingFile{type, std::string(payload, length)});
        } else {
          found->second = PendingFile{type, std::string(payload, length)};
        }
      });
  for (const std::string& path : replay.torn) {
    std::printf("The cache journal %s ends in a torn record, ignored\n", path.c_str());
    LOG_WARN("CFilesManage::Recover", "cache journal tail ignored (torn or damaged), file:", path);
  }
  if (replay.segments == 0) return;
  pass_dirs_.clear();
  pass_failed_ = false;
  for (const std::string& key : order) {
    PendingFile& file = latest[key];
    if (!WriteCacheFile(file)) {
      pass_failed_ = true;
      files_pending_.emplace(key, std::move(file));
    }
  }
  pass_sealed_ = journal_.Seal();
  pass_started_ms_ = NowMs();
  pass_active_ = true;
  FinishPass();
  std::printf("The cache journal gave %llu records for %zu files\n",
              static_cast<unsigned long long>(replay.records), order.size());
  std::fflush(stdout);
  LOG_INFO("CFilesManage::Recover", "cache journal replayed, records:", replay.records,
           ",files:", order.size(), ",segments:", replay.segments);
  files_pending_count_.store(files_pending_.size());
}

void CFilesManage::PerformQueued() {
  while (queue_.count.load(std::memory_order_acquire) != 0) {
    {
      std::lock_guard<std::mutex> guard(queue_.lock);
      std::swap(queue_.producer, queue_.consumer);
      queue_.producer.used = 0;
      queued_bytes_.store(0, std::memory_order_relaxed);
      last_swap_ms_.store(NowMs());
      busy_.store(true);
      queue_.count.store(0);
    }
    PerformBuffer(queue_.consumer);
    // Under the lock only because BufferBytes reads the capacity.
    std::lock_guard<std::mutex> guard(queue_.lock);
    ShrinkTo(queue_.consumer.data, queue_.consumer.capacity, queue_.consumer.used);
  }
  {
    // The other buffer's last batch may have been the large one.
    std::lock_guard<std::mutex> guard(queue_.lock);
    ShrinkTo(queue_.producer.data, queue_.producer.capacity, queue_.producer.used);
  }
  busy_.store(false);
}

void CFilesManage::PerformBuffer(const RecordBuffer& buffer) {
  std::vector<Record> records;
  uint64_t pos = 0;
  while (buffer.used - pos >= kRecordHeader) {
    uint64_t n;
    int kind, type;
    std::memcpy(&n, buffer.data + pos, 8);
    std::memcpy(&kind, buffer.data + pos + 8, 4);
    std::memcpy(&type, buffer.data + pos + 12, 4);
    if (n > buffer.used - pos - kRecordHeader) break;
    records.push_back(Record{kind, type, buffer.data + pos + kRecordHeader, n});
    pos += kRecordHeader + n;
  }
  const std::vector<bool> superseded = Superseded(records);
  if (reopen_log_.exchange(false)) log_.Close();
  log_.BeginBatch();
  {
    // Every snapshot and removal counts as journalled; of one file's in a
    // batch the last stands for all.
    std::lock_guard<std::mutex> guard(state_lock_);
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      if (!IsCacheRecord(r.kind, r.type)) continue;
      ++added_;
      if (superseded[i]) continue;
      journal_.Add(r.type, r.payload, r.length);
      if (files_pending_.empty() && files_since_ms_.load() == 0) files_since_ms_.store(NowMs());
      files_pending_[CCacheFileWriter::FileKey(r.type, r.payload, r.length)] =
          PendingFile{r.type, std::string(r.payload, r.length)};
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (!IsCacheRecord(r.kind, r.type) && !superseded[i]) {
      Perform(r.kind, r.type, r.payload, r.length);
    }
  }
  log_.Flush();
  // Written at once: after a kill the journal holds what was acknowledged
  // up to the last batch, whatever the sync interval.
  WriteJournal(false);
}

void CFilesManage::ProcessMsg(int kind, int type, const char* payload, uint64_t length) {
  if (reopen_log_.exchange(false)) log_.Close();
  log_.BeginBatch();
  Perform(kind, type, payload, length);
  log_.Flush();
}

void CFilesManage::Perform(int kind, int type, const char* payload, uint64_t length) {
  switch (kind) {
    case kFileKindLog:
      log_.Write(payload, length);
      break;
    case kFileKindCacheObject:
      cache_.Perform(type, payload, length);
      break;
    case kFileKindOrderId:
      order_.Perform(type, payload, length);
      break;
    default:
      std::printf("CFilesManage::ProcessMsg error type: %d", type);
      std::fflush(stdout);
      break;
  }
}

void CFilesManage::StartThread() {
  if (!recovered_) {
    recovered_ = true;
    Recover();
  }
  stop_.store(false, std::memory_order_release);
  sync_stop_ = false;
  thread_ = std::thread(&CFilesManage::Run, this);
  sync_thread_ = std::thread(&CFilesManage::SyncRun, this);
}

void CFilesManage::StopAndJoin() {
  if (!thread_.joinable()) return;
  {
    // Under the lock, so the writer cannot miss the wake-up between its test
    // and its wait.
    std::lock_guard<std::mutex> guard(queue_.lock);
    stop_.store(true, std::memory_order_release);
  }
  queue_.wake.notify_one();
  thread_.join();
  // Then the journal synced and one last pass of files.
  {
    std::lock_guard<std::mutex> guard(sync_lock_);
    sync_stop_ = true;
  }
  sync_wake_.notify_one();
  sync_thread_.join();
}
