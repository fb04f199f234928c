// What the parts that queue records for the disk (the log sink, the line
// factories' cache files) need of the background file writer. They are
// handed one, so a test gives each its own writer in a directory of its own.
// Ownership: never owned by the parts it is handed to.
// Thread: every member may be called from any thread.
#pragma once

#include <cstdint>

class IFileWriter {
 public:
  virtual ~IFileWriter() = default;

  // Appends one record (kind, type and payload as the writer defines them);
  // false when the queue's byte limit refused it.
  virtual bool PushMsg(int kind, int type, const void* payload, int length) = 0;
  // Bytes of records waiting to be performed.
  virtual uint64_t QueuedBytes() = 0;
  // Records refused so far.
  virtual uint64_t DroppedRecords() const = 0;
  // Whether nothing is queued and nothing is being performed.
  virtual bool Idle() const = 0;
};
