// Test program for the crash reporter: installs it, starts an idle worker
// thread, then fails the way its first argument names. The functions that
// fail keep their own frames (noipa) so a backtrace can name them.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "server/crash/crash_reporter.h"

namespace {

int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile bool g_stop_recursion = false;
std::atomic<long> g_worker_ticks{0};
std::atomic<int> g_at_fault{0};

[[gnu::noipa]] void IdleWorker() {
  for (;;) {
    g_worker_ticks.fetch_add(1);
    usleep(1000);
  }
}

[[gnu::noipa]] void WriteThroughNull() { *g_null = 1; }

[[gnu::noipa]] int DivideByZero() { return g_one / g_zero; }

[[gnu::noipa]] void AbortNow() { std::abort(); }

[[gnu::noipa]] int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_stop_recursion) return 0;
  return Recurse(depth + 1) + pad[0];
}

[[gnu::noipa]] void AllocateHuge() {
  volatile size_t size = SIZE_MAX / 4;
  void* block = ::operator new(size);
  ::operator delete(block);
}

[[gnu::noipa]] void WaitForSignal() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

// Both threads reach the fault together, so one fails while the other may be
// writing its dump.
[[gnu::noipa]] void FaultOnThread() {
  g_at_fault.fetch_add(1);
  while (g_at_fault.load() < 2) {
  }
  WriteThroughNull();
  g_at_fault.fetch_sub(1);  // keeps this frame in the backtrace (no tail call)
}

[[gnu::noipa]] void SparseWorker() {
  for (;;) pause();
}

// Memory that is mostly never touched: a 64 MiB mapping of which 1 MiB is
// written, and four threads whose 8 MiB stacks stay almost untouched.
[[gnu::noipa]] void FaultWithUntouchedMemory() {
  constexpr size_t kMapping = 64u << 20;
  char* block = static_cast<char*>(
      mmap(nullptr, kMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (block == MAP_FAILED) std::exit(3);
  char* touched = block + kMapping / 2;
  std::memset(touched, 'x', 1u << 20);
  std::memcpy(touched + 4096, "sparse-marker-7f3a", 18);
  for (int i = 0; i < 4; ++i) std::thread(SparseWorker).detach();
  usleep(50000);
  // Resident memory just before the fault, for the test to compare with.
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  std::printf("resident=%ld\n", resident * sysconf(_SC_PAGESIZE));
  std::fflush(stdout);
  WriteThroughNull();
}

int WriteDumpAndGoOn(CCrashReporter* reporter) {
  const bool written = reporter->WriteDump(CrashInfo{0, 0, nullptr, nullptr}, 0);
  std::printf("written=%d\n", written ? 1 : 0);
  const long before = g_worker_ticks.load();
  for (int i = 0; i < 5000 && g_worker_ticks.load() < before + 10; ++i) usleep(1000);
  std::printf("%s\n", g_worker_ticks.load() >= before + 10 ? "resumed" : "stuck");
  CCrashReporter::Uninstall(reporter);
  return 0;
}

}  // namespace

// Outside the anonymous namespace: with the whole hierarchy local to this
// file the compiler would know the pure entry can never be called and call
// the override instead.
struct Shape {
  Shape();
  virtual ~Shape() = default;
  virtual int Area() const = 0;
};
// The addition keeps CallArea out of a tail call, so its frame stays.
[[gnu::noipa]] int CallArea(const Shape* shape) { return shape->Area() + 1; }
// Still a Shape while its constructor runs: the call meets the pure entry.
Shape::Shape() { CallArea(this); }
struct Square : Shape {
  int Area() const override { return 4; }
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  CCrashReporter* reporter = CCrashReporter::Install();
  std::thread(IdleWorker).detach();
  while (g_worker_ticks.load() == 0) usleep(1000);

  if (std::strcmp(mode, "segv") == 0) WriteThroughNull();
  if (std::strcmp(mode, "fpe") == 0) return DivideByZero();
  if (std::strcmp(mode, "abort") == 0) AbortNow();
  if (std::strcmp(mode, "overflow") == 0) return Recurse(0);
  if (std::strcmp(mode, "nomem") == 0) AllocateHuge();
  if (std::strcmp(mode, "purevirtual") == 0) Square square;
  if (std::strcmp(mode, "wait") == 0) WaitForSignal();
  if (std::strcmp(mode, "twothreads") == 0) {
    std::thread first(FaultOnThread);
    std::thread second(FaultOnThread);
    first.join();
    second.join();
  }
  if (std::strcmp(mode, "nodir") == 0) {
    // The working directory is gone: no file can be created in it.
    if (mkdir("gone", 0755) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0) return 3;
    raise(SIGTERM);
  }
  if (std::strcmp(mode, "faultindump") == 0) {
    // Registers that cannot be read: the writer faults on them while it
    // holds the crash lock.
    reporter->WriteDump(CrashInfo{0, 0, nullptr, reinterpret_cast<const ucontext_t*>(16)}, 0);
  }
  if (std::strcmp(mode, "writedump") == 0) return WriteDumpAndGoOn(reporter);
  if (std::strcmp(mode, "sparse") == 0) FaultWithUntouchedMemory();
  std::printf("survived %s\n", mode);
  return 0;
}
