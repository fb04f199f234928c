// Background file writer: producers on any thread append self-describing
// records to a queue; one writer thread performs them in order, so the main
// thread never waits for the disk.
// Ownership: a process-wide singleton (Instance); tests may make their own.
// Thread: PushMsg from any thread; ProcessMsg only on the writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "server/writer/file_writer.h"
#include "base/whole_file.h"

// Record kinds and types.
constexpr int kFileKindLog = 1;
constexpr int kFileKindCacheObject = 2;
constexpr int kFileKindOrderId = 3;
constexpr int kFileTypeLog = 0;
constexpr int kFileTypeCacheWrite = 100;
constexpr int kFileTypeCacheRemove = 101;
constexpr int kFileTypeOrderId = 102;

// A cache record's payload starts with the line id and a 64-byte name field.
constexpr int kCacheNameField = 64;
constexpr int kCacheHeaderBytes = 4 + kCacheNameField;

class CFilesManage final : public IFileWriter {
 public:
  // Bytes waiting in the producer buffer at which further records are refused.
  static constexpr uint64_t kDefaultByteLimit = 33554432;  // 32 MiB

  CFilesManage();
  ~CFilesManage() override;  // stops and joins a running writer thread first
  CFilesManage(const CFilesManage&) = delete;
  CFilesManage& operator=(const CFilesManage&) = delete;

  // The process-wide writer, created on the first call.
  static CFilesManage* Instance();
  // Stops the singleton's thread (performing what is queued) and destroys it.
  static void DestroyInstance();

  // Appends one record; false when the byte limit refused it.
  bool PushMsg(int kind, int type, const void* payload, int length) override;

  // The thread body: performs queued records until the stop flag is set,
  // then performs whatever is still queued and returns. Between batches it
  // waits 1 ms so records are written in groups; with nothing queued it
  // sleeps until a record arrives.
  static void Run(CFilesManage* self);

  // Performs one record, its log line flushed to the file. Writer thread
  // only.
  void ProcessMsg(int kind, int type, const char* payload, uint64_t length);

  // One ERROR line per failing kind of file per this many milliseconds.
  static constexpr int64_t kErrorIntervalMs = 60000;
  // The clock the ERROR lines are spaced by (milliseconds); null: the
  // monotonic clock. REQUIRES: called before StartThread.
  void SetErrorClock(int64_t (*now_ms)()) { error_clock_ = now_ms; }

  // Starts Run on a thread of its own.
  void StartThread();
  // Sets the stop flag and waits until the thread has performed everything
  // queued before the call.
  void StopAndJoin();
  // Whether nothing is queued and the writer is not performing anything.
  // Async-signal-safe.
  bool Idle() const override;
  // Bytes of records waiting to be performed (the figure the byte limit
  // applies to), and the records PushMsg refused so far.
  uint64_t QueuedBytes() override;
  uint64_t DroppedRecords() const override { return dropped_.load(std::memory_order_relaxed); }
  // Bytes the two record buffers hold, used or not: a backlog grows them,
  // and the batches after it give back what they leave unused.
  uint64_t BufferBytes();
  // The process-wide writer when it exists; never creates it.
  static CFilesManage* InstanceIfCreated();
  // Idle() of the process-wide writer; true when there is none.
  // Async-signal-safe: a crash handler may ask before the process ends.
  static bool InstanceIdle();

  // REQUIRES: called before StartThread.
  void SetName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  // Directory standing for "." in every path (tests use a temporary one).
  void SetRoot(const std::string& root) { root_ = root; }
  void SetByteLimit(uint64_t limit);

 private:
  struct RecordBuffer {
    char* data = nullptr;
    uint64_t capacity = 0;
    uint64_t used = 0;
  };
  struct FileQueue {
    std::mutex lock;
    // An idle writer sleeps on this instead of polling.
    std::condition_variable wake;
    std::atomic<uint64_t> count{0};  // read outside the lock as a hint only
    uint64_t byte_limit = kDefaultByteLimit;
    RecordBuffer producer;
    RecordBuffer consumer;
  };

  void PerformQueued();
  void PerformBuffer(const RecordBuffer& buffer);
  void Perform(int kind, int type, const char* payload, uint64_t length);
  void WriteLog(const char* text, uint64_t length);
  // Opens the day's log file unless the open one is still it.
  bool OpenLog(const std::string& path, int date);
  // Pushes buffered log text to the file; a failure closes it.
  void FlushLog();
  void CloseLog();
  void WriteCache(int type, const char* payload, uint64_t length);
  void WriteOrderId(const char* text, uint64_t length);
  void ReplaceWhole(int kind, const std::string& dir, const std::string& path, const char* text,
                    uint64_t length);
  // Console line for every failed write; an ERROR line once per interval
  // for each kind.
  void ReportNotWritten(int kind, const std::string& path, const std::string& reason);

  FileQueue queue_;
  // Set while records taken from the queue are being performed.
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::string name_;
  std::string root_ = ".";
  std::thread thread_;

  // Writer thread only. The day's log file stays open between records; it
  // is reopened when the date changes, when it was moved away, or after a
  // failed write.
  FilePtr log_file_;
  std::string log_path_;
  int log_date_ = 0;          // yyyymmdd of the open log file
  bool log_checked_ = false;  // whether this batch made sure it is still the path's file
  int64_t (*error_clock_)() = nullptr;
  static constexpr int kKinds = 4;  // indexed by record kind
  int64_t last_error_ms_[kKinds] = {};
  bool error_reported_[kKinds] = {};
};
