// Writes an ELF core file of the own process, the format the kernel uses for
// its core dumps, so the standard debugger opens it beside the executable.
// Everything here runs inside a signal handler: no allocation, no stdio, only
// write(2) into the caller's buffers and the file.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "server/crash/crash_maps.h"
#include "server/crash/crash_threads.h"

// Sequential writer of one dump file. Small pieces gather in a fixed buffer;
// process memory goes straight from its address to write(2), so a page that
// cannot be read comes back as EFAULT (it is written as zeros) instead of
// faulting again. Skipped ranges become holes of a sparse file, which read as
// zeros and take no room on the disk. With fd < 0 it only counts bytes.
class CDumpOutput {
 public:
  CDumpOutput(int fd, char* buffer, size_t capacity, size_t page_size);

  void Append(const void* data, size_t size);
  void AppendZeros(size_t size);
  void CopyMemory(uint64_t address, uint64_t size);
  // Leaves `size` bytes of zeros as a hole (written out as zeros where the
  // file cannot have holes).
  void Skip(uint64_t size);
  // Writes what is buffered and gives a hole at the end its length; false
  // when any write failed.
  bool Finish();
  uint64_t offset() const { return offset_; }
  // Bytes written or to be written, holes left out: what the file takes.
  uint64_t stored() const { return stored_; }

 private:
  void Flush();
  void WriteAll(const void* data, size_t size);

  int fd_;
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  size_t page_size_;
  uint64_t offset_ = 0;
  uint64_t stored_ = 0;
  bool hole_at_end_ = false;
  bool failed_ = false;
};

struct CoreDumpInput {
  const ThreadRegs* threads;  // the failing thread first
  int thread_count;
  const siginfo_t* siginfo;  // of the failing thread
  const MapEntry* maps;
  int map_count;
  const void* auxv;  // the process's auxiliary vector as the kernel gave it
  size_t auxv_size;
  const char* program;    // short program name (up to 15 characters)
  const char* arguments;  // command line, blanks between arguments (up to 79)
  // Text of the reporter's own note, name "WORKSHOP" (NUL included).
  const char* workshop_note;
  size_t workshop_note_size;
  // /proc/self/pagemap, open for reading, and room for that many of its
  // entries: which pages of a sparse mapping the process holds. fd < 0: every
  // page is written.
  int pagemap_fd = -1;
  uint64_t* pagemap = nullptr;
  size_t pagemap_capacity = 0;
};

// Owner name and type of the note that carries the failure code and thread.
constexpr char kWorkshopNoteName[] = "WORKSHOP";
// A type of its own: tools name the small kernel numbers after the
// kernel's notes whatever the owner.
constexpr uint32_t kWorkshopNoteType = 0x57534850;  // "WSHP"

// The bytes the core file of `in` takes on the disk, its holes left out.
// Async-signal-safe.
uint64_t CoreFileSize(const CoreDumpInput& in, size_t page_size);

// Writes the core file: ELF header, program headers (one PT_NOTE, one
// PT_LOAD per mapping), the notes, then the copied memory page-aligned. Of a
// sparse mapping only the pages the process holds (in memory or swapped out)
// are written; the others are holes, as in the kernel's own core files.
// False when a write failed. Async-signal-safe.
bool WriteCoreFile(int fd, const CoreDumpInput& in, char* buffer, size_t capacity,
                   size_t page_size);
