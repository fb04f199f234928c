#include "server/files_manage.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/local_time.h"

namespace {

constexpr uint64_t kRecordHeader = 16;  // 8-byte length, 4-byte kind, 4-byte type

std::unique_ptr<CFilesManage> g_instance;
// The same instance for signal handlers, which may not touch g_instance.
std::atomic<CFilesManage*> g_instance_ptr{nullptr};
std::once_flag g_instance_once;

void Grow(char*& data, uint64_t& capacity, uint64_t used, uint64_t needed) {
  uint64_t next = capacity * 2;
  if (next < needed) next = needed * 2;
  char* bigger = static_cast<char*>(std::malloc(next));
  if (bigger == nullptr) std::abort();  // out of memory: nothing sane is left to do
  if (used != 0) std::memcpy(bigger, data, used);
  std::free(data);
  data = bigger;
  capacity = next;
}

void ReportNotOpened(const std::string& path) {
  std::printf("The file %s was not opened\n", path.c_str());
  std::fflush(stdout);
}

// Writes the text of a payload up to its NUL (or its end).
bool WriteText(FILE* file, const char* text, uint64_t length) {
  size_t n = strnlen(text, length);
  return n == 0 || std::fwrite(text, 1, n, file) == n;
}

// The file in `dir` that each replacement is written to first; names
// starting with '.' are never taken for snapshots.
constexpr char kPartialName[] = ".writing";

// Replaces the file `path` in `dir` with the text of a payload. The text
// goes to a file of its own first and is renamed over `path` once complete,
// so a process that ends mid-write leaves the previous file whole instead of
// an empty or cut one.
void ReplaceFile(const std::string& dir, const std::string& path, const char* text,
                 uint64_t length) {
  const std::string partial = dir + "/" + kPartialName;
  FILE* file = std::fopen(partial.c_str(), "w+");
  if (file == nullptr) {
    ReportNotOpened(path);
    return;
  }
  const bool written = WriteText(file, text, length);
  if (std::fclose(file) == 0 && written && std::rename(partial.c_str(), path.c_str()) == 0) {
    return;
  }
  std::remove(partial.c_str());
  std::printf("The file %s was not written\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace

CFilesManage::CFilesManage() = default;

CFilesManage::~CFilesManage() {
  StopAndJoin();
  std::free(queue_.producer.data);
  std::free(queue_.consumer.data);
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
    if (needed > buf.capacity) Grow(buf.data, buf.capacity, buf.used, needed);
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
  }
  busy_.store(false);
}

void CFilesManage::PerformBuffer(const RecordBuffer& buffer) {
  uint64_t pos = 0;
  while (buffer.used - pos >= kRecordHeader) {
    uint64_t n;
    int kind, type;
    std::memcpy(&n, buffer.data + pos, 8);
    std::memcpy(&kind, buffer.data + pos + 8, 4);
    std::memcpy(&type, buffer.data + pos + 12, 4);
    if (n > buffer.used - pos - kRecordHeader) break;
    ProcessMsg(kind, type, buffer.data + pos + kRecordHeader, n);
    pos += kRecordHeader + n;
  }
}

void CFilesManage::ProcessMsg(int kind, int type, const char* payload, uint64_t length) {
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
  const std::string path = root_ + "/log/" + file_name + name_ + ".log";
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    ReportNotOpened(path);
    return;
  }
  WriteText(file, text, length);
  std::fclose(file);
}

void CFilesManage::WriteCache(int type, const char* payload, uint64_t length) {
  if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return;
  int32_t line_id;
  std::memcpy(&line_id, payload, 4);
  const std::string name(payload + 4, strnlen(payload + 4, kCacheNameField));
  const std::string dir = root_ + "/cache_obj/" + std::to_string(line_id);
  const std::string path = dir + "/" + name;
  if (type == kFileTypeCacheWrite) {
    mkdir(dir.c_str(), 0755);
    ReplaceFile(dir, path, payload + kCacheHeaderBytes, length - kCacheHeaderBytes);
  } else if (type == kFileTypeCacheRemove) {
    std::remove(path.c_str());
  }
}

void CFilesManage::WriteOrderId(const char* text, uint64_t length) {
  const std::string dir = root_ + "/order_id";
  const std::string path = dir + "/Order.file";
  mkdir(dir.c_str(), 0755);
  ReplaceFile(dir, path, text, length);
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
