// Writes one crash dump: stops and captures the other threads, reads the
// mappings, and writes the ELF core file with the failure recorded in a note
// of its own. All memory it needs is reserved by Prepare, so Write can run
// inside a signal handler while the heap is broken.
// Owned by the crash reporter. Prepare: the installing thread. Write: the
// thread that holds the crash lock.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>

#include "server/crash/crash_core_file.h"
#include "server/crash/crash_maps.h"
#include "server/crash/crash_threads.h"

// What failed, for a dump.
struct CrashInfo {
  // 3 pure virtual call, 4 allocation failure, 7 SIGABRT, 10 SIGINT,
  // 12 SIGTERM, 13 SIGQUIT, 16 SIGUSR1 (a dump of the running process), or
  // the fault signal's number.
  int code;
  // The signal that arrived; 0 for the failures that raise none.
  int signal;
  const siginfo_t* siginfo;  // null: one is made up from `signal`
  // The failing thread's registers at the failure; null: taken where the
  // dump writer is called (only when the failing thread is the caller).
  const ucontext_t* context;
};

class CDumpWriter {
 public:
  CDumpWriter() = default;
  ~CDumpWriter();
  CDumpWriter(const CDumpWriter&) = delete;
  CDumpWriter& operator=(const CDumpWriter&) = delete;

  // Reserves the buffers and reads what does not change while the process
  // runs (auxiliary vector, program name, command line). False when the
  // buffers cannot be had; Write then writes nothing.
  bool Prepare();

  // A dump in three steps, so its size is known before a file is made.
  // Begin stops the other threads through `capture`, `failing` being the
  // failed thread's id, reads the mappings and returns the bytes the dump
  // will take on the disk (its holes left out); WriteTo writes it into `fd`
  // (false when nothing or not all was written); End lets the threads go
  // on. Every Begin is followed by End. Async-signal-safe.
  uint64_t Begin(const CrashInfo& info, pid_t failing, CThreadCapture* capture);
  bool WriteTo(int fd);
  void End();

  // Begin, WriteTo and End in one.
  bool Write(int fd, const CrashInfo& info, pid_t failing, CThreadCapture* capture);

 private:
  // Lists the threads for the dump, the failing one first; returns the count.
  int CollectThreads(const CrashInfo& info, pid_t failing, CThreadCapture* capture);
  size_t FormatNote(const CrashInfo& info, pid_t failing, char* out, size_t size) const;

  static constexpr size_t kMapsTextSize = 1 << 20;
  static constexpr int kMaxMappings = 16384;  // well below the ELF limit of 65535 headers
  static constexpr size_t kStagingSize = 64 << 10;
  static constexpr int kMaxThreads = CThreadCapture::kMaxThreads + 1;
  // Pagemap entries read at a time: 32 MiB of address space.
  static constexpr size_t kPagemapEntries = 8192;

  void* region_ = nullptr;  // one mapping holds all buffers below
  size_t region_size_ = 0;
  char* maps_text_ = nullptr;
  MapEntry* maps_ = nullptr;
  char* staging_ = nullptr;
  ThreadRegs* threads_ = nullptr;
  uint64_t* pagemap_ = nullptr;
  size_t page_size_ = 4096;

  // The dump between Begin and End.
  CoreDumpInput input_;
  CThreadCapture* capture_ = nullptr;
  siginfo_t made_up_;
  char note_[96] = {};

  unsigned char auxv_[4096] = {};
  size_t auxv_size_ = 0;
  char program_[16] = {};
  char arguments_[80] = {};
};
