#include "server/writer/files_manage.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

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
  // to finish what is queued; it must not interrupt the writing itself. The
  // same for the signals the loop acts on (a dump, the log reopened).
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&stops, signo);
  }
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
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (!superseded[i]) Perform(r.kind, r.type, r.payload, r.length);
  }
  log_.Flush();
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
