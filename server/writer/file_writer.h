// What the parts that queue records for the disk (the log sink, the line
// factories' cache files) need of the background file writer. They are
// handed one, so a test gives each its own writer in a directory of its own.
// Ownership: never owned by the parts it is handed to.
// Thread: every member may be called from any thread.
#pragma once

#include <cstdint>

// The writer's figures for `info` and the stop's progress lines.
struct WriterFigures {
  uint64_t queued_bytes = 0;     // records waiting in the queue
  uint64_t journal_pending = 0;  // journal bytes not yet written (a failing disk)
  uint64_t journal_bytes = 0;    // journal segments on disk
  uint64_t files_pending = 0;    // objects whose cache file is behind the journal
  uint64_t accepted = 0;         // snapshots and removals accepted
  uint64_t durable = 0;          // of those, in the journal and synced
  int64_t journal_age_ms = 0;    // age of the oldest record not yet durable
  int64_t files_age_ms = 0;      // age of the oldest record not yet in its file
  uint64_t write_failures = 0;   // failed journal, sync and file writes
};

class IFileWriter {
 public:
  virtual ~IFileWriter() = default;

  // Appends one record (kind, type and payload as the writer defines them);
  // false when the queue's byte limit refused it. Snapshots and removals of
  // cache files are never refused.
  virtual bool PushMsg(int kind, int type, const void* payload, int length) = 0;
  // Bytes of records waiting to be performed.
  virtual uint64_t QueuedBytes() = 0;
  // Records refused so far.
  virtual uint64_t DroppedRecords() const = 0;
  // Whether nothing is queued and nothing is being performed.
  virtual bool Idle() const = 0;

  // Snapshots and removals accepted so far, and how many of them are
  // durable (a writer without a disk of its own has them all durable).
  virtual uint64_t AcceptedRecords() const { return 0; }
  virtual uint64_t DurableRecords() const { return 0; }
  // Asks the writer to make what it holds durable now instead of at its
  // next once-a-second sync (an orderly stop).
  virtual void RequestSync() {}
  // Asks the writer to make durable, as soon as they are in its journal,
  // the records accepted up to now (the tick's batch of snapshots): the
  // sync follows the batch instead of waiting for the next interval.
  virtual void SyncWhenWritten() {}
  // Whether the writer is behind past its limits, so that whatever produces
  // records should be slowed down.
  virtual bool Behind() const { return false; }
  // Whether a writer that was behind has caught up far enough for the
  // producers to go on (below its limits with room to spare).
  virtual bool CaughtUp() const { return !Behind(); }
  virtual WriterFigures Figures() { return WriterFigures{}; }
};
