/*
 * Collects from the running process what a core file needs and passes it to the core file writer.
 * Prepare runs ahead of any failure, maps one region for all large tables and buffers, and reads
 * the process facts that stay the same. Begin captures the threads, reads the mappings into input_
 * and returns the room the file will take; WriteTo writes that input, and End closes the page map
 * and releases the threads. Write does the three in order. A capture_ that is not null marks a
 * dump between Begin and End.
 */
#include "server/crash/crash_dump_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/crash/crash_core_file.h"

namespace {

// Returns the bytes read, without adding a NUL: 0 when the file cannot be opened, and at most
// `capacity` of a longer one. It reads until the end because one read may deliver only a part.
size_t ReadSmallFile(const char* path, void* out, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  while (length < capacity) {
    const ssize_t n = read(fd, static_cast<char*>(out) + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  return length;
}

size_t AlignUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Keeps a byte free for the NUL but does not write it; FormatNote does so at the end.
bool Append(char* out, size_t size, size_t* at, const char* text) {
  const size_t n = std::strlen(text);
  if (*at + n >= size) return false;
  std::memcpy(out + *at, text, n);
  *at += n;
  return true;
}

bool AppendInt(char* out, size_t size, size_t* at, long value) {
  char digits[24];
  int n = 0;
  unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) digits[n++] = '-';
  if (*at + n >= size) return false;
  while (n > 0) out[(*at)++] = digits[--n];
  return true;
}

}  // namespace

CDumpWriter::~CDumpWriter() {
  if (region_ != nullptr) munmap(region_, region_size_);
}

bool CDumpWriter::Prepare() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_size_ = static_cast<size_t>(page);
  // The region starts on a page boundary; rounding the table sizes to 64 keeps them from upsetting
  // the alignment of the blocks behind them.
  const size_t maps_table = AlignUp(sizeof(MapEntry) * kMaxMappings, 64);
  const size_t threads_table = AlignUp(sizeof(ThreadRegs) * kMaxThreads, 64);
  const size_t pagemap_table = sizeof(uint64_t) * kPagemapEntries;
  region_size_ = AlignUp(kMapsTextSize + maps_table + kStagingSize + threads_table + pagemap_table,
                         page_size_);
  void* region =
      mmap(nullptr, region_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  region_ = region;
  char* at = static_cast<char*>(region);
  // Order in the region: maps text, mapping table, staging buffer, threads, page map entries. It
  // must match the sum that gave region_size_.
  maps_text_ = at;
  maps_ = reinterpret_cast<MapEntry*>(at + kMapsTextSize);
  staging_ = at + kMapsTextSize + maps_table;
  threads_ = reinterpret_cast<ThreadRegs*>(staging_ + kStagingSize);
  pagemap_ = reinterpret_cast<uint64_t*>(staging_ + kStagingSize + threads_table);

  auxv_size_ = ReadSmallFile("/proc/self/auxv", auxv_, sizeof(auxv_));
  const size_t program = ReadSmallFile("/proc/self/comm", program_, sizeof(program_) - 1);
  if (program > 0 && program_[program - 1] == '\n') program_[program - 1] = '\0';
  // The command line's arguments are NUL-separated; the dump shows blanks.
  const size_t args = ReadSmallFile("/proc/self/cmdline", arguments_, sizeof(arguments_) - 1);
  // Stops before the last byte, so the final NUL stays: the six bytes of "ls", NUL, "-l", NUL
  // become "ls -l".
  for (size_t i = 0; i + 1 < args; ++i) {
    if (arguments_[i] == '\0') arguments_[i] = ' ';
  }
  return true;
}

int CDumpWriter::CollectThreads(const CrashInfo& info, pid_t failing, CThreadCapture* capture) {
  const pid_t self = CurrentThreadId();
  // Slot 0 is kept for the failing thread and one more slot for the caller, which is why the
  // capture gets two fewer than the table holds.
  int count = 1 + capture->Capture(self, threads_ + 1, kMaxThreads - 2);
  bool have_failing = false;
  if (info.context != nullptr) {
    // The context holds the registers at the moment of the failure, while a capture made now would
    // show the handler.
    RegsFromContext(*info.context, failing, &threads_[0]);
    have_failing = true;
  } else if (failing == self) {
    ucontext_t here;
    getcontext(&here);
    RegsFromContext(here, self, &threads_[0]);
    have_failing = true;
  }
  if (failing != self) {
    // The failing thread answered like the others: move its registers to the
    // front (unless the caller gave them), and add the calling thread.
    for (int i = 1; i < count; ++i) {
      if (threads_[i].tid != failing) continue;
      if (!have_failing) threads_[0] = threads_[i];
      have_failing = true;
      // The last entry fills the gap. With A, F, B captured and F failing, F leads, B takes its
      // slot, and the caller is added behind B.
      threads_[i] = threads_[--count];
      break;
    }
    ucontext_t here;
    getcontext(&here);
    RegsFromContext(here, self, &threads_[count++]);
    if (!have_failing) {
      threads_[0] = threads_[--count];  // the failing thread is gone: lead with the caller
    }
  }
  return count;
}

size_t CDumpWriter::FormatNote(const CrashInfo& info, pid_t failing, char* out, size_t size) const {
  size_t at = 0;
  const bool fits = Append(out, size, &at, "code=") && AppendInt(out, size, &at, info.code) &&
                    Append(out, size, &at, " signal=") && AppendInt(out, size, &at, info.signal) &&
                    Append(out, size, &at, " tid=") && AppendInt(out, size, &at, failing);
  if (!fits) return 0;
  // Each append left a byte free, so the NUL fits. Code 3, signal 11 and thread 4242 give "code=3
  // signal=11 tid=4242", 26 bytes with the NUL.
  out[at++] = '\0';
  return at;
}

uint64_t CDumpWriter::Begin(const CrashInfo& info, pid_t failing, CThreadCapture* capture) {
  // Cleared first, so that WriteTo refuses to write when the region is missing.
  capture_ = nullptr;
  if (region_ == nullptr) return 0;
  capture_ = capture;
  const int thread_count = CollectThreads(info, failing, capture);

  const siginfo_t* siginfo = info.siginfo;
  if (siginfo == nullptr) {
    // Failures without a signal are reported as an abort, which is what the
    // C++ runtime would have made of them.
    std::memset(&made_up_, 0, sizeof(made_up_));
    // made_up_ is a member because input_ keeps its address until WriteTo, after Begin has
    // returned.
    made_up_.si_signo = info.signal != 0 ? info.signal : SIGABRT;
    made_up_.si_code = SI_USER;
    made_up_.si_pid = getpid();
    made_up_.si_uid = getuid();
    siginfo = &made_up_;
  }

  CoreDumpInput& in = input_;
  in = CoreDumpInput();
  in.threads = threads_;
  in.thread_count = thread_count;
  in.siginfo = siginfo;
  in.map_count = ReadOwnMaps(maps_text_, kMapsTextSize, maps_, kMaxMappings);
  ChooseCopiedMappings(maps_, in.map_count);
  in.maps = maps_;
  in.auxv = auxv_;
  in.auxv_size = auxv_size_;
  in.program = program_;
  in.arguments = arguments_;
  in.workshop_note = note_;
  in.workshop_note_size = FormatNote(info, failing, note_, sizeof(note_));
  // Without the page map (no descriptor left, no /proc) every page is
  // written, as the dump always was.
  in.pagemap_fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  in.pagemap = pagemap_;
  in.pagemap_capacity = kPagemapEntries;
  // The page map stays open, since WriteTo reads it again.
  return CoreFileSize(in, page_size_);
}

bool CDumpWriter::WriteTo(int fd) {
  if (capture_ == nullptr) return false;
  return WriteCoreFile(fd, input_, staging_, kStagingSize, page_size_);
}

// Resets both handles, so a second call, or one after a Begin that found no region, has nothing
// left to release.
void CDumpWriter::End() {
  if (input_.pagemap_fd >= 0) close(input_.pagemap_fd);
  input_.pagemap_fd = -1;
  if (capture_ != nullptr) capture_->Release();
  capture_ = nullptr;
}

bool CDumpWriter::Write(int fd, const CrashInfo& info, pid_t failing, CThreadCapture* capture) {
  // The size is not needed here, and a Begin that could not start shows as false from WriteTo. End
  // runs either way, so the captured threads are released after a failed write too.
  Begin(info, failing, capture);
  const bool written = WriteTo(fd);
  End();
  return written;
}
