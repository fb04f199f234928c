// Background file writer: producers on any thread append self-describing
// records to a queue; one writer thread takes them in order and hands each
// to the file writer of its kind (log, object cache, order ids), so the main
// thread never waits for the disk.
// Ownership: a process-wide singleton (Instance); tests may make their own.
// Thread: PushMsg from any thread; ProcessMsg only on the writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "server/writer/cache_file_writer.h"
#include "server/writer/file_record.h"
#include "server/writer/file_writer.h"
#include "server/writer/log_file_writer.h"
#include "server/writer/order_file_writer.h"
#include "server/writer/write_reporter.h"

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
  void SetErrorClock(int64_t (*now_ms)()) { report_.SetClock(now_ms); }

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

  // The log file is closed before the next record and opened again by it
  // (after a rotation that renamed it, say). Any thread; async-signal-safe.
  void ReopenLog() { reopen_log_.store(true); }

  // REQUIRES: called before StartThread.
  void SetName(const std::string& name) { log_.SetName(name); }
  const std::string& name() const { return log_.name(); }
  // Directory standing for "." in every path (tests use a temporary one).
  // REQUIRES: called before StartThread.
  void SetRoot(const std::string& root);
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
  // Hands one record to the file writer of its kind.
  void Perform(int kind, int type, const char* payload, uint64_t length);

  FileQueue queue_;
  // Set while records taken from the queue are being performed.
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reopen_log_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;

  // Writer thread only. The reporter comes first: the file writers report
  // through it.
  CWriteReporter report_{kErrorIntervalMs};
  CLogFileWriter log_{&report_};
  CCacheFileWriter cache_{&report_};
  COrderFileWriter order_{&report_};
};
