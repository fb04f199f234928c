/*
 * Lays out the core file from a CoreDumpInput: headers, notes, then the memory of the mappings
 * marked for copying. The headers hold offsets that depend on the size of the notes, so WriteCore
 * first sends the notes through a CDumpOutput that only counts. CoreFileSize and WriteCoreFile run
 * the same WriteCore, one with a counting output and one with a real descriptor, so size and
 * content follow one layout. CDumpOutput tracks the logical file position and remembers the first
 * failure until Finish reports it.
 */
#include "server/crash/crash_core_file.h"

#include <elf.h>
#include <sys/procfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if !defined(__x86_64__)
#error "The crash reporter writes x86_64 core files only."
#endif

namespace {

// Large enough to keep the number of system calls low, small enough that one
// unreadable page costs little.
constexpr uint64_t kMemoryChunk = 1 << 20;

const char kCoreName[] = "CORE";

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Cuts the text to size - 1 characters and zeroes the rest, so the field ends in NUL; `size` must
// be at least 1.
void CopyText(char* out, size_t size, const char* text) {
  size_t n = 0;
  while (n + 1 < size && text[n] != '\0') {
    out[n] = text[n];
    ++n;
  }
  std::memset(out + n, 0, size - n);
}

// One note: header, owner name and descriptor, each padded to 4 bytes. The
// descriptor may follow in pieces through `out` after BeginNote.
void BeginNote(CDumpOutput& out, const char* name, uint32_t type, size_t desc_size) {
  Elf64_Nhdr header;
  // The header carries the lengths without padding; a reader rounds them up itself. "CORE" counts
  // 5 with its NUL and is followed by 3 zero bytes.
  header.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
  header.n_descsz = static_cast<Elf64_Word>(desc_size);
  header.n_type = type;
  out.Append(&header, sizeof(header));
  out.Append(name, header.n_namesz);
  out.AppendZeros(RoundUp(header.n_namesz, 4) - header.n_namesz);
}

// Needs the same desc_size that BeginNote got, or the next note's header would not start on a
// multiple of 4.
void EndNote(CDumpOutput& out, size_t desc_size) {
  out.AppendZeros(RoundUp(desc_size, 4) - desc_size);
}

void Note(CDumpOutput& out, const char* name, uint32_t type, const void* desc, size_t size) {
  BeginNote(out, name, type, size);
  out.Append(desc, size);
  EndNote(out, size);
}

void ThreadStatusNote(CDumpOutput& out, const ThreadRegs& thread, const siginfo_t& info) {
  struct elf_prstatus status;
  // Clears the padding too, so that no leftover stack bytes reach the file; fields not set below
  // read as zero.
  std::memset(&status, 0, sizeof(status));
  status.pr_info.si_signo = info.si_signo;
  status.pr_info.si_code = info.si_code;
  status.pr_info.si_errno = info.si_errno;
  // Like the kernel: every thread carries the signal that ended the process.
  status.pr_cursig = static_cast<short>(info.si_signo);
  // The thread's id, not the process's: the debugger tells the threads apart by it.
  status.pr_pid = thread.tid;
  status.pr_ppid = getppid();
  status.pr_pgrp = getpgrp();
  status.pr_sid = getsid(0);
  static_assert(sizeof(status.pr_reg) == sizeof(thread.regs), "general register layout");
  std::memcpy(&status.pr_reg, &thread.regs, sizeof(thread.regs));
  status.pr_fpvalid = thread.has_fpregs ? 1 : 0;
  Note(out, kCoreName, NT_PRSTATUS, &status, sizeof(status));
}

// Without saved floating-point registers there is no note at all, matching the pr_fpvalid of 0 in
// the thread's status.
void ThreadFpNote(CDumpOutput& out, const ThreadRegs& thread) {
  if (thread.has_fpregs) Note(out, kCoreName, NT_FPREGSET, &thread.fpregs, sizeof(thread.fpregs));
}

void ProcessNote(CDumpOutput& out, const CoreDumpInput& in) {
  struct elf_prpsinfo process;
  std::memset(&process, 0, sizeof(process));
  process.pr_sname = 'R';
  process.pr_uid = getuid();
  process.pr_gid = getgid();
  process.pr_pid = getpid();
  process.pr_ppid = getppid();
  process.pr_pgrp = getpgrp();
  process.pr_sid = getsid(0);
  CopyText(process.pr_fname, sizeof(process.pr_fname), in.program);
  CopyText(process.pr_psargs, sizeof(process.pr_psargs), in.arguments);
  Note(out, kCoreName, NT_PRPSINFO, &process, sizeof(process));
}

// NT_FILE: count, page size, (start, end, offset in pages) per file mapping,
// then their paths; the debugger finds the shared libraries through it.
void FilesNote(CDumpOutput& out, const CoreDumpInput& in, uint64_t page_size) {
  // The descriptor's size goes into the note header ahead of its content, so a first pass only
  // measures. All passes apply the same IsFileBacked test; otherwise the announced size and the
  // entries would disagree.
  uint64_t count = 0;
  size_t paths_size = 0;
  for (int i = 0; i < in.map_count; ++i) {
    if (!IsFileBacked(in.maps[i])) continue;
    ++count;
    paths_size += std::strlen(in.maps[i].path) + 1;
  }
  // Two files with paths of 9 and 19 characters give 16 + 48 + 30 = 94 bytes, which EndNote pads
  // to 96.
  const size_t desc_size = 2 * sizeof(uint64_t) + count * 3 * sizeof(uint64_t) + paths_size;
  BeginNote(out, kCoreName, NT_FILE, desc_size);
  out.Append(&count, sizeof(count));
  out.Append(&page_size, sizeof(page_size));
  for (int i = 0; i < in.map_count; ++i) {
    if (!IsFileBacked(in.maps[i])) continue;
    const uint64_t range[3] = {in.maps[i].start, in.maps[i].end, in.maps[i].offset / page_size};
    out.Append(range, sizeof(range));
  }
  // The paths follow in the order of the ranges, as nothing but their position links the two.
  for (int i = 0; i < in.map_count; ++i) {
    if (IsFileBacked(in.maps[i])) out.Append(in.maps[i].path, std::strlen(in.maps[i].path) + 1);
  }
  EndNote(out, desc_size);
}

// The kernel's order: the failing thread's status, the process notes, the
// failing thread's other registers, then status and registers per thread.
void AllNotes(CDumpOutput& out, const CoreDumpInput& in, uint64_t page_size) {
  // Read without looking at thread_count, so the caller must supply at least one thread.
  ThreadStatusNote(out, in.threads[0], *in.siginfo);
  ProcessNote(out, in);
  Note(out, kCoreName, NT_SIGINFO, in.siginfo, sizeof(*in.siginfo));
  Note(out, kCoreName, NT_AUXV, in.auxv, in.auxv_size);
  FilesNote(out, in, page_size);
  ThreadFpNote(out, in.threads[0]);
  for (int i = 1; i < in.thread_count; ++i) {
    ThreadStatusNote(out, in.threads[i], *in.siginfo);
    ThreadFpNote(out, in.threads[i]);
  }
  Note(out, kWorkshopNoteName, kWorkshopNoteType, in.workshop_note, in.workshop_note_size);
}

// Pagemap entries: bit 63 the page is in memory, bit 62 swapped out.
constexpr uint64_t kPageHeld = 3ull << 62;

// Calls `visit(address, size, held)` for the runs of pages of [start, end)
// the process holds or does not hold, in order. Pages whose entry cannot be
// read count as held: they are written.
template <typename Visit>
void ForEachRun(const CoreDumpInput& in, uint64_t start, uint64_t end, uint64_t page_size,
                Visit visit) {
  // The run that is open covers [run_start, at) and is reported only when the state changes or the
  // range ends. Pages held, held, empty, held give three visits: two pages held, one not held, one
  // held.
  uint64_t run_start = start;
  bool run_held = true;
  uint64_t at = start;
  while (at < end) {
    size_t got = 0;
    if (in.pagemap_fd >= 0 && in.pagemap_capacity > 0) {
      // One batch is at most what the caller's array holds. Each page has one 8-byte entry, so
      // with 4096-byte pages address 0x7000 is entry 7, at byte 56 of the page map.
      const uint64_t pages = std::min<uint64_t>((end - at) / page_size, in.pagemap_capacity);
      ssize_t n;
      do {
        n = pread(in.pagemap_fd, in.pagemap, pages * sizeof(uint64_t),
                  static_cast<off_t>(at / page_size * sizeof(uint64_t)));
      } while (n < 0 && errno == EINTR);
      // A short read is no error: only whole entries count, and the next round goes on behind
      // them.
      got = n > 0 ? static_cast<size_t>(n) / sizeof(uint64_t) : 0;
    }
    if (got == 0) {
      // Unknown from here on: the rest is written.
      if (!run_held) {
        // The run of empty pages ends where the knowledge ends. A held run stays open instead and
        // grows to the end of the range, where the last visit reports it.
        visit(run_start, at - run_start, false);
        run_start = at;
      }
      run_held = true;
      break;
    }
    for (size_t i = 0; i < got; ++i) {
      const bool held = (in.pagemap[i] & kPageHeld) != 0;
      const uint64_t page = at + i * page_size;
      if (held == run_held) continue;
      // Nothing is open yet when the very first page is not held, because run_held starts as true.
      if (page > run_start) visit(run_start, page - run_start, run_held);
      run_start = page;
      run_held = held;
    }
    at += got * page_size;
  }
  if (end > run_start) visit(run_start, end - run_start, run_held);
}

// Both ways move the output on by map.end - map.start unless a write fails, which is the size the
// program header gives, holes included.
void CopyMapping(CDumpOutput& out, const CoreDumpInput& in, const MapEntry& map,
                 uint64_t page_size) {
  if (!map.sparse) {
    out.CopyMemory(map.start, map.end - map.start);
    return;
  }
  ForEachRun(in, map.start, map.end, page_size, [&out](uint64_t address, uint64_t size, bool held) {
    if (held) {
      out.CopyMemory(address, size);
    } else {
      out.Skip(size);
    }
  });
}

Elf64_Word SegmentFlags(const MapEntry& map) {
  return (map.readable ? PF_R : 0) | (map.writable ? PF_W : 0) | (map.executable ? PF_X : 0);
}

}  // namespace

// A counting output never touches the buffer, so it may be null with capacity 0.
CDumpOutput::CDumpOutput(int fd, char* buffer, size_t capacity, size_t page_size)
    : fd_(fd), buffer_(buffer), capacity_(capacity), page_size_(page_size) {}

// Goes on after partial writes and interruptions. A result of 0 counts as a failure, since
// repeating it could loop without end; after a failure nothing more is written here.
void CDumpOutput::WriteAll(const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0 && !failed_) {
    const ssize_t n = write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
}

void CDumpOutput::Flush() {
  if (fd_ >= 0 && used_ > 0) WriteAll(buffer_, used_);
  // Emptied even when the write failed: Append and AppendZeros would otherwise find the buffer
  // full for ever and never finish their loops.
  used_ = 0;
}

void CDumpOutput::Append(const void* data, size_t size) {
  // Counts the bytes as they enter the buffer, so offset_ is the position in the finished file,
  // not the descriptor's position.
  offset_ += size;
  stored_ += size;
  if (fd_ < 0) return;
  if (size > 0) hole_at_end_ = false;
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (used_ == capacity_) Flush();
    const size_t n = std::min(size, capacity_ - used_);
    std::memcpy(buffer_ + used_, at, n);
    used_ += n;
    at += n;
    size -= n;
  }
}

void CDumpOutput::AppendZeros(size_t size) {
  offset_ += size;
  stored_ += size;
  if (fd_ < 0) return;
  if (size > 0) hole_at_end_ = false;
  while (size > 0) {
    if (used_ == capacity_) Flush();
    const size_t n = std::min(size, capacity_ - used_);
    std::memset(buffer_ + used_, 0, n);
    used_ += n;
    size -= n;
  }
}

void CDumpOutput::CopyMemory(uint64_t address, uint64_t size) {
  // Counting only adds the size up and never reads the address.
  if (fd_ < 0) {
    offset_ += size;
    stored_ += size;
    return;
  }
  // The memory bypasses the buffer, so what is waiting there must reach the file first to keep the
  // order.
  Flush();
  if (size > 0) hole_at_end_ = false;
  while (size > 0 && !failed_) {
    // The size per call is capped at kMemoryChunk. A write that stops early advances by what it
    // took, and the next attempt starts exactly at the byte that stopped it.
    const ssize_t n =
        write(fd_, reinterpret_cast<const void*>(address), std::min(size, kMemoryChunk));
    if (n > 0) {
      offset_ += static_cast<uint64_t>(n);
      stored_ += static_cast<uint64_t>(n);
      address += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EFAULT) {
      // The page at `address` cannot be read: zeros keep every later
      // segment at the offset its program header gives.
      const uint64_t rest_of_page = std::min<uint64_t>(size, page_size_ - address % page_size_);
      // At address 0x5010 with 4096-byte pages this is 4080 bytes, unless the range ends sooner.
      // AppendZeros counts them itself, so only address and size move here.
      AppendZeros(rest_of_page);
      // The next piece of memory is written directly again and must land behind these zeros.
      Flush();
      address += rest_of_page;
      size -= rest_of_page;
      continue;
    }
    failed_ = true;
  }
}

void CDumpOutput::Skip(uint64_t size) {
  if (size == 0) return;
  if (fd_ < 0) {
    // stored_ stays as it is: a hole moves the position but takes no room.
    offset_ += size;
    return;
  }
  // Seeking moves the descriptor, so buffered bytes written afterwards would land behind the hole
  // instead of before it.
  Flush();
  if (failed_) return;
  if (lseek(fd_, static_cast<off_t>(size), SEEK_CUR) < 0) {
    AppendZeros(size);  // not a file that can have holes
    return;
  }
  offset_ += size;
  // Seeking past the end does not lengthen the file. Any later data does, and clears this mark;
  // otherwise Finish sets the length.
  hole_at_end_ = true;
}

bool CDumpOutput::Finish() {
  Flush();
  // A hole at the end is no byte of the file until the length says so.
  if (!failed_ && hole_at_end_ && ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
    failed_ = true;
  }
  return !failed_;
}

namespace {

void WriteCore(CDumpOutput& out, const CoreDumpInput& in, uint64_t page_size) {
  CDumpOutput counter(-1, nullptr, 0, page_size);
  AllNotes(counter, in, page_size);
  const uint64_t notes_size = counter.offset();
  const uint64_t segments = 1 + static_cast<uint64_t>(in.map_count);
  const uint64_t notes_offset = sizeof(Elf64_Ehdr) + segments * sizeof(Elf64_Phdr);
  // With two mappings the notes start at 64 + 3 * 56 = 232. If they take 5000 bytes they end at
  // 5232, and with 4096-byte pages the memory starts at 8192.
  const uint64_t memory_offset = RoundUp(notes_offset + notes_size, page_size);

  Elf64_Ehdr header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segments);
  out.Append(&header, sizeof(header));

  Elf64_Phdr notes;
  std::memset(&notes, 0, sizeof(notes));
  notes.p_type = PT_NOTE;
  notes.p_offset = notes_offset;
  notes.p_filesz = notes_size;
  notes.p_align = 4;
  out.Append(&notes, sizeof(notes));

  uint64_t data_at = memory_offset;
  for (int i = 0; i < in.map_count; ++i) {
    const MapEntry& map = in.maps[i];
    Elf64_Phdr load;
    std::memset(&load, 0, sizeof(load));
    load.p_type = PT_LOAD;
    load.p_flags = SegmentFlags(map);
    load.p_offset = data_at;
    load.p_vaddr = map.start;
    load.p_memsz = map.end - map.start;
    // A mapping that is not copied still gets its header: the full memory size with a file size of
    // 0 tells the debugger that the range existed but its content is not in the file.
    load.p_filesz = map.copy ? load.p_memsz : 0;
    load.p_align = page_size;
    out.Append(&load, sizeof(load));
    // Sparse mappings count in full here, because their holes take up file offsets too.
    data_at += load.p_filesz;
  }

  // Must produce exactly the bytes counted above, which it does as long as the input stays
  // unchanged in between; the zeros that follow fill the gap up to the first page of memory.
  AllNotes(out, in, page_size);
  out.AppendZeros(memory_offset - out.offset());
  // Same order and same `copy` test as in the program headers, so each mapping lands at its
  // p_offset.
  for (int i = 0; i < in.map_count; ++i) {
    if (in.maps[i].copy) CopyMapping(out, in, in.maps[i], page_size);
  }
}

}  // namespace

// The page map is read for this as well, so a sparse mapping counts only with the pages it holds
// at this moment.
uint64_t CoreFileSize(const CoreDumpInput& in, size_t page_size) {
  CDumpOutput counter(-1, nullptr, 0, page_size);
  WriteCore(counter, in, page_size);
  return counter.stored();
}

bool WriteCoreFile(int fd, const CoreDumpInput& in, char* buffer, size_t capacity,
                   size_t page_size) {
  CDumpOutput out(fd, buffer, capacity, page_size);
  // WriteCore does not stop at a failed write; the later pieces are dropped and Finish returns
  // false.
  WriteCore(out, in, page_size);
  return out.Finish();
}
