// Background file writer: producers on any thread append self-describing
// records to a queue; one writer thread takes them in order and hands each
// to the file writer of its kind (log, order ids), so the main thread never
// waits for the disk. Snapshots and removals of cache files go to the cache
// journal first (appended per batch, synced at most once a second); the
// files themselves follow in passes, the last record of each object per
// pass, and a pass whose files are durable cuts the journal it covers.
// Ownership: a process-wide singleton (Instance); tests may make their own.
// Thread: PushMsg from any thread; ProcessMsg only on the writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/writer/cache_file_writer.h"
#include "server/writer/cache_journal.h"
#include "server/writer/file_record.h"
#include "server/writer/file_writer.h"
#include "server/writer/log_file_writer.h"
#include "server/writer/order_file_writer.h"
#include "server/writer/write_reporter.h"

class CFilesManage final : public IFileWriter {
 public:
  // Bytes waiting in the producer buffer at which further log records are
  // refused, and past which (with the journal bytes not yet written) the
  // writer counts as behind.
  static constexpr uint64_t kDefaultByteLimit = 33554432;  // 32 MiB
  // Journal bytes on disk past which the writer counts as behind: the files
  // lag so far that the journal would grow without bound.
  static constexpr uint64_t kDefaultJournalLimit = 1073741824;  // 1 GiB
  // The journal is synced at most this often.
  static constexpr int64_t kSyncIntervalMs = 1000;
  // While a tick's batch is still going into the journal, the interval's
  // sync waits this much longer for it, so one sync covers both.
  static constexpr int64_t kBatchWaitMs = 250;
  // A failed journal write, sync or file pass is tried again after this.
  static constexpr int64_t kRetryMs = 1000;

  CFilesManage();
  ~CFilesManage() override;  // stops and joins a running writer thread first
  CFilesManage(const CFilesManage&) = delete;
  CFilesManage& operator=(const CFilesManage&) = delete;

  // The process-wide writer, created on the first call.
  static CFilesManage* Instance();
  // Stops the singleton's thread (performing what is queued) and destroys it.
  static void DestroyInstance();

  // Appends one record; false when the byte limit refused it (log records
  // only: cache and order records are always taken).
  bool PushMsg(int kind, int type, const void* payload, int length) override;
  uint64_t AcceptedRecords() const override { return accepted_.load(); }
  uint64_t DurableRecords() const override { return durable_.load(); }
  void RequestSync() override;
  void SyncWhenWritten() override;
  // Journal syncs done so far (the figure tests count syncs by).
  uint64_t JournalSyncs() const { return journal_syncs_.load(); }
  bool Behind() const override;
  bool CaughtUp() const override;
  WriterFigures Figures() override;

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
  void SetErrorClock(int64_t (*now_ms)()) {
    report_.SetClock(now_ms);
    files_report_.SetClock(now_ms);
  }

  // Replays what the cache journal holds into the cache files, then starts
  // Run on a thread of its own.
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
  // [log] max_file_mb in bytes: the day's log file continues as
  // "<file>.1", ".2", ... past it; 0: no limit. Any thread.
  void SetLogMaxBytes(uint64_t bytes) { log_.SetMaxBytes(bytes); }
  const std::string& name() const { return log_.name(); }
  // Directory standing for "." in every path (tests use a temporary one).
  // REQUIRES: called before StartThread.
  void SetRoot(const std::string& root);
  void SetByteLimit(uint64_t limit);
  // REQUIRES: called before StartThread.
  void SetJournalLimit(uint64_t limit) { journal_limit_ = limit; }
  // The clock the sync interval and the ages are measured by (milliseconds);
  // null: the monotonic clock. REQUIRES: called before StartThread.
  void SetClock(int64_t (*now_ms)()) { clock_ = now_ms; }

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

  // The last journalled record of one cache file, waiting for a pass.
  struct PendingFile {
    int type;
    std::string payload;
  };

  int64_t NowMs() const;
  // Writes the journal's records out to the cache files (the start).
  void Recover();
  // The sync thread's body: the journal synced at most once a second (or
  // when asked), the passes of files, the cut of the journal.
  static void SyncRun(CFilesManage* self);
  // One turn of the sync thread; with `cut_all` a pass starts even with no
  // file waiting, so the journal is cut down to what came after it.
  void SyncStep(bool stopping, bool cut_all = false);
  // Whether records are written but not synced and a sync is due; takes a
  // request for one.
  bool SyncDue(bool stopping);
  // Whether the records SyncWhenWritten marked are all in the journal and
  // not yet synced.
  bool MarkReached() const;
  // Syncs the journal; with `seal` it also ends the open segment and takes
  // every waiting file for a new pass.
  void SyncJournal(bool seal);
  // The writer thread's: appends the pending journal bytes.
  void WriteJournal(bool stopping);
  // Writes one cache file (or removes it); false after the failure was
  // reported.
  bool WriteCacheFile(const PendingFile& file);
  void FinishPass();
  uint64_t FilesPendingCount();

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
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> durable_{0};
  std::atomic<bool> sync_requested_{false};
  // The records SyncWhenWritten asked to be synced once written: the sync
  // thread syncs as soon as `written_` reaches it.
  std::atomic<uint64_t> sync_mark_{0};
  std::atomic<uint64_t> journal_syncs_{0};
  std::atomic<int64_t> undurable_since_ms_{0};
  // Mirrors of the writer thread's figures for other threads.
  std::atomic<uint64_t> queued_bytes_{0};
  std::atomic<uint64_t> byte_limit_{kDefaultByteLimit};
  std::atomic<uint64_t> journal_pending_{0};
  std::atomic<uint64_t> journal_bytes_{0};
  std::atomic<uint64_t> files_pending_count_{0};
  std::atomic<int64_t> files_since_ms_{0};
  std::atomic<uint64_t> write_failures_{0};
  uint64_t journal_limit_ = kDefaultJournalLimit;
  int64_t (*clock_)() = nullptr;
  std::thread thread_;

  std::string root_ = ".";
  bool recovered_ = false;
  std::atomic<int64_t> last_swap_ms_{0};
  // Cache records written to a journal segment (and so in the page cache,
  // safe from a kill), and durable, synced.
  std::atomic<uint64_t> written_{0};

  // The sync thread and its wake-up.
  std::thread sync_thread_;
  std::mutex sync_lock_;
  std::condition_variable sync_wake_;
  bool sync_stop_ = false;  // under sync_lock_

  // Under state_lock_: the journal and the files waiting for a pass, which
  // the writer thread adds to and the sync thread takes from.
  std::mutex state_lock_;
  CCacheJournal journal_;
  uint64_t added_ = 0;  // cache records added to the journal's pending bytes
  int64_t journal_retry_ms_ = 0;
  std::unordered_map<std::string, PendingFile> files_pending_;

  // Sync thread only.
  int64_t last_sync_ms_ = -kSyncIntervalMs;
  int64_t next_pass_ms_ = 0;
  // The pass in progress: its files, how far it is, the last segment it
  // covers, whether a file failed, the directories it touched.
  std::vector<std::pair<std::string, PendingFile>> pass_;
  size_t pass_pos_ = 0;
  bool pass_active_ = false;
  bool pass_failed_ = false;
  uint64_t pass_sealed_ = 0;
  int64_t pass_started_ms_ = 0;
  std::vector<std::string> pass_dirs_;

  // Writer thread only. The reporter comes first: the file writers report
  // through it.
  CWriteReporter report_{kErrorIntervalMs};
  CLogFileWriter log_{&report_};
  // The sync thread's own reporter and cache file writer.
  CWriteReporter files_report_{kErrorIntervalMs};
  CCacheFileWriter cache_{&files_report_};
  COrderFileWriter order_{&report_};
};
