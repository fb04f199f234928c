// The process's memory mappings as the crash dump sees them: parsed from the
// text of /proc/self/maps, with the decision which mappings' contents the
// dump carries. Used by the dump writer inside a signal handler, so nothing
// here allocates; the text buffer and the table are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

struct MapEntry {
  uint64_t start;
  uint64_t end;
  uint64_t offset;  // into the mapped file, in bytes
  bool readable;
  bool writable;
  bool executable;
  bool shared;
  // Points into the parsed text: a file path, "" for anonymous memory, or a
  // kernel name such as "[heap]".
  const char* path;
  // Whether the dump carries the contents (see ChooseCopiedMappings).
  bool copy;
  // Whether only the pages the process holds are written (see
  // ChooseCopiedMappings); the rest stay holes of the file.
  bool sparse;
};

// True for mappings of a file (their paths are absolute).
inline bool IsFileBacked(const MapEntry& entry) { return entry.path[0] == '/'; }

// Parses `length` bytes of /proc/self/maps text in place: each line end
// becomes a NUL so paths can point into `text`. Stops after `max` entries and
// before a last line without its line end (a read cut short by the buffer).
// Returns the number of entries written to `out`. Async-signal-safe.
int ParseMaps(char* text, size_t length, MapEntry* out, int max);

// Sets `copy` on each entry. Copied: readable anonymous memory (heap,
// stacks, [vdso]), every readable writable mapping, and mappings whose file
// is gone. Read-only mappings that belong to a loaded program image (a run
// of mappings of one file with code among them) are copied too: relocations
// were applied to them before they were made read-only, so the file does not
// hold their contents. Left out and named only: code, shared read-only and
// other read-only data files (the debugger reads them from the file),
// unreadable mappings, and the kernel's [vvar] and [vsyscall] pages, which
// cannot or must not be read.
// Sparse: the copied private anonymous memory (heap, stacks, anonymous
// mappings). A page of it the process never touched reads as zeros, which is
// what a hole of the file reads as too; a page of a file mapping that was
// never touched holds the file's bytes, so those are written whole.
void ChooseCopiedMappings(MapEntry* entries, int count);

// Reads /proc/self/maps into `text` (at most `capacity` bytes) and parses
// it. Returns the number of entries, 0 when the file cannot be read.
// Async-signal-safe.
int ReadOwnMaps(char* text, size_t capacity, MapEntry* out, int max);
