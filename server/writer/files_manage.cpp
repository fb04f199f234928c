#include "server/writer/files_manage.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "server/writer/cache_path.h"
#include "server/writer/file_replace.h"
#include "base/local_time.h"
#include "base/log.h"

namespace {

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

void ReportNotOpened(const std::string& path) {
  std::printf("The file %s was not opened\n", path.c_str());
  std::fflush(stdout);
}

// The file in `dir` that each replacement is written to first; names
// starting with '.' are never taken for snapshots.
constexpr char kPartialName[] = ".writing";

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The file a cache record is about: its line id and name, as one key.
std::string CacheKey(const char* payload, uint64_t length) {
  if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return std::string();
  return std::string(payload, 4) + std::string(payload + 4, strnlen(payload + 4, kCacheNameField));
}

}  // namespace

CFilesManage::CFilesManage() = default;

CFilesManage::~CFilesManage() {
  StopAndJoin();
  CloseLog();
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

void CFilesManage::SetByteLimit(uint64_t limit) {
  std::lock_guard<std::mutex> guard(queue_.lock);
  queue_.byte_limit = limit;
}

bool CFilesManage::PushMsg(int kind, int type, const void* payload, int length) {
  if (length < 0 || (length > 0 && payload == nullptr)) return false;
  const uint64_t n = static_cast<uint64_t>(length);
  {
    std::lock_guard<std::mutex> guard(queue_.lock);
    RecordBuffer& buf = queue_.producer;
    if (queue_.byte_limit != 0 && buf.used >= queue_.byte_limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const uint64_t needed = buf.used + n + kRecordHeader;
    if (needed > buf.capacity) Grow(buf.data, buf.capacity, needed);
    char* at = buf.data + buf.used;
    std::memcpy(at, &n, 8);
    std::memcpy(at + 8, &kind, 4);
    std::memcpy(at + 12, &type, 4);
    if (n != 0) std::memcpy(at + kRecordHeader, payload, n);
    buf.used = needed;
    queue_.count.fetch_add(1, std::memory_order_release);
  }
  queue_.wake.notify_one();
  return true;
}

void CFilesManage::Run(CFilesManage* self) {
  // A stop signal is handled on another thread, which may wait for this one
  // to finish what is queued; it must not interrupt the writing itself.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  FileQueue& queue = self->queue_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue.lock);
      queue.wake.wait(lock, [self, &queue] {
        return self->stop_.load(std::memory_order_acquire) ||
               queue.count.load(std::memory_order_acquire) != 0;
      });
    }
    if (self->stop_.load(std::memory_order_acquire)) break;
    self->PerformQueued();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Records queued before the stop are still owed to the disk.
  self->PerformQueued();
}

void CFilesManage::PerformQueued() {
  while (queue_.count.load(std::memory_order_acquire) != 0) {
    {
      std::lock_guard<std::mutex> guard(queue_.lock);
      std::swap(queue_.producer, queue_.consumer);
      queue_.producer.used = 0;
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
  struct Record {
    int kind;
    int type;
    const char* payload;
    uint64_t length;
  };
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
  // Of the replacements and removals of one file in a batch only the last
  // counts: performing just that one leaves each file as performing all of
  // them would, for a fraction of the disk work.
  std::unordered_map<std::string, size_t> last_cache;
  size_t last_order = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == kFileKindCacheObject &&
        (r.type == kFileTypeCacheWrite || r.type == kFileTypeCacheRemove)) {
      const std::string key = CacheKey(r.payload, r.length);
      if (!key.empty()) last_cache[key] = i;
    } else if (r.kind == kFileKindOrderId && r.type == kFileTypeOrderId) {
      last_order = i;
    }
  }
  log_checked_ = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == kFileKindCacheObject &&
        (r.type == kFileTypeCacheWrite || r.type == kFileTypeCacheRemove)) {
      const auto last = last_cache.find(CacheKey(r.payload, r.length));
      if (last != last_cache.end() && last->second != i) continue;
    } else if (r.kind == kFileKindOrderId && r.type == kFileTypeOrderId && i != last_order) {
      continue;
    }
    Perform(r.kind, r.type, r.payload, r.length);
  }
  FlushLog();
}

void CFilesManage::ProcessMsg(int kind, int type, const char* payload, uint64_t length) {
  log_checked_ = false;
  Perform(kind, type, payload, length);
  FlushLog();
}

void CFilesManage::Perform(int kind, int type, const char* payload, uint64_t length) {
  switch (kind) {
    case kFileKindLog:
      WriteLog(payload, length);
      break;
    case kFileKindCacheObject:
      WriteCache(type, payload, length);
      break;
    case kFileKindOrderId:
      if (type == kFileTypeOrderId) WriteOrderId(payload, length);
      break;
    default:
      std::printf("CFilesManage::ProcessMsg error type: %d", type);
      std::fflush(stdout);
      break;
  }
}

void CFilesManage::WriteLog(const char* text, uint64_t length) {
  const LocalTime now = NowLocal();
  char file_name[64];
  std::snprintf(file_name, sizeof(file_name), "%04d%02d%02d_", now.year, now.month, now.day);
  const int date = now.year * 10000 + now.month * 100 + now.day;
  const std::string path = root_ + "/log/" + file_name + name_ + ".log";
  if (!OpenLog(path, date)) return;
  const size_t n = strnlen(text, length);
  if (n != 0 && std::fwrite(text, 1, n, log_file_.get()) != n) {
    ReportNotWritten(kFileKindLog, log_path_, std::strerror(errno));
    CloseLog();
  }
}

bool CFilesManage::OpenLog(const std::string& path, int date) {
  if (log_file_ != nullptr && (date != log_date_ || path != log_path_)) CloseLog();
  if (log_file_ != nullptr && !log_checked_) {
    // Once a batch: a file moved or removed meanwhile is left to whoever
    // moved it, and the path gets a new one.
    struct stat named, open;
    if (stat(path.c_str(), &named) != 0 || fstat(fileno(log_file_.get()), &open) != 0 ||
        named.st_ino != open.st_ino || named.st_dev != open.st_dev) {
      CloseLog();
    }
  }
  log_checked_ = true;
  if (log_file_ != nullptr) return true;
  log_file_.reset(std::fopen(path.c_str(), "ab"));
  if (log_file_ == nullptr) {
    ReportNotOpened(path);
    return false;
  }
  log_path_ = path;
  log_date_ = date;
  return true;
}

void CFilesManage::FlushLog() {
  if (log_file_ == nullptr || std::fflush(log_file_.get()) == 0) return;
  ReportNotWritten(kFileKindLog, log_path_, std::strerror(errno));
  CloseLog();
}

void CFilesManage::CloseLog() {
  if (log_file_ == nullptr) return;
  log_file_.reset();
}

void CFilesManage::ReplaceWhole(int kind, const std::string& dir, const std::string& path,
                                const char* text, uint64_t length) {
  std::string reason;
  bool opened = false;
  if (ReplaceFileWhole(dir, path, kPartialName, text, strnlen(text, length), false, &reason,
                       &opened)) {
    return;
  }
  if (!opened) {
    ReportNotOpened(path);
  } else {
    ReportNotWritten(kind, path, reason);
  }
}

void CFilesManage::ReportNotWritten(int kind, const std::string& path, const std::string& reason) {
  std::printf("The file %s was not written: %s\n", path.c_str(), reason.c_str());
  std::fflush(stdout);
  if (kind < 0 || kind >= kKinds) return;
  const int64_t now = error_clock_ != nullptr ? error_clock_() : SteadyMs();
  if (error_reported_[kind] && now - last_error_ms_[kind] < kErrorIntervalMs) return;
  error_reported_[kind] = true;
  last_error_ms_[kind] = now;
  // Through the log facility like any line; a log file that cannot be
  // written shows it on the console only.
  LOG_ERROR("CFilesManage::ProcessMsg", "file not written, kind:", kind, ",file:", path,
            ",reason:", reason);
}

void CFilesManage::WriteCache(int type, const char* payload, uint64_t length) {
  if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return;
  int32_t line_id;
  std::memcpy(&line_id, payload, 4);
  const std::string name(payload + 4, strnlen(payload + 4, kCacheNameField));
  const std::string dir = CacheLineDir(root_, line_id);
  const std::string path = CacheFilePath(root_, line_id, name);
  if (type == kFileTypeCacheWrite) {
    mkdir(dir.c_str(), 0755);
    ReplaceWhole(kFileKindCacheObject, dir, path, payload + kCacheHeaderBytes,
                 length - kCacheHeaderBytes);
  } else if (type == kFileTypeCacheRemove) {
    std::remove(path.c_str());
  }
}

void CFilesManage::WriteOrderId(const char* text, uint64_t length) {
  const std::string dir = root_ + "/order_id";
  const std::string path = dir + "/Order.file";
  mkdir(dir.c_str(), 0755);
  ReplaceWhole(kFileKindOrderId, dir, path, text, length);
}

void CFilesManage::StartThread() {
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread(&CFilesManage::Run, this);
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
}
