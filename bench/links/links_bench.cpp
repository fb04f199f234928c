// Frame reassembly on the manager link, and the restore of a line's object
// cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/null_logic.h"
#include "interface/i_logic_core.h"
#include "interface/i_logic_event.h"
#include "server/lines/line_table.h"
#include "server/links/links.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/workshop.h"

namespace {

// Counts the restored objects.
class QuietLogic : public NullLogic {
 public:
  void OnObjectRestored(ILogicCore*, int, const char*) override { ++restored; }
  // Added up over all iterations and compared with the expected total at the end, so a restore
  // that drops files can't pass as a fast one.
  long restored = 0;
};

// Bytes 0 to 3 hold the total length and bytes 4 to 7 the id, both low byte first; the rest is
// filler. A total of 65536 starts 00 00 01 00, and id 4100 (0x1004) is stored as 04 10 00 00.
// `total` must be at least 8, or the header is written past the end of the string.
std::string Frame(int msg_id, size_t total) {
  std::string frame(total, 'b');
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>((total >> (8 * i)) & 0xff);
    frame[4 + i] = static_cast<char>((static_cast<uint32_t>(msg_id) >> (8 * i)) & 0xff);
  }
  return frame;
}

// Frames of range(0) bytes, header included, handed over in deliveries of
// up to 64 KiB, as the engine reads them. The id is one the manager reader
// consumes without a handler, so the figure is reassembly and dispatch.
void BM_ManagerReassembly(benchmark::State& state) {
  const size_t frame_bytes = static_cast<size_t>(state.range(0));
  QuietLogic logic;
  CWorkshop server(&logic);
  // Holds whole frames only, so each pass over it ends on a frame boundary and the next pass
  // starts with a fresh header. Size 64 gives 65536 frames, size 65536 gives 64.
  std::string stream;
  while (stream.size() < 4 * 1048576) stream += Frame(4100, frame_bytes);
  const size_t delivery = 65536;
  for (auto _ : state) {
    // Both registered sizes divide 65536: a delivery carries 1024 small frames or exactly one
    // large one. A size that doesn't divide it would have frames split across deliveries.
    for (size_t pos = 0; pos < stream.size(); pos += delivery) {
      const size_t n = std::min(delivery, stream.size() - pos);
      server.links().on_recv_manager(1, stream.data() + pos, static_cast<int>(n));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // The frame count of one pass; the flag makes the library multiply it by the iterations and
  // divide by the time.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(stream.size() / frame_bytes),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ManagerReassembly)->Arg(64)->Arg(65536);

// The parent directories come first because ofstream creates the file but no directories.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A run directory with the resources and range(0) cache files for line 7.
class CacheDir {
 public:
  explicit CacheDir(long files) {
    char pattern[] = "/tmp/workshop_bench_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, and
    // path_ is copied from it afterwards.
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    Write(path_ + "/workshop.ini", "[outer]\naddr = 127.0.0.1\n[resource]\npath = res\n");
    Write(path_ + "/res/class_define.xml",
          "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line_class.xml\"/>"
          "<class id=\"Machine\" type=\"TYPE_COMPONENT\" path=\"machine_class.xml\"/></classes>");
    Write(path_ + "/res/line_class.xml",
          "<object><property Name=\"ID\" DataType=\"string\"/></object>");
    Write(path_ + "/res/machine_class.xml",
          "<object><property Name=\"ID\" DataType=\"string\" save=\"true\"/>"
          "<property Name=\"ENGINE_CONFIG\" DataType=\"string\"/>"
          "<property Name=\"ENGINE_SCRIPT\" DataType=\"string\"/>"
          "<property Name=\"Power\" DataType=\"int\" save=\"true\"/>"
          "<property Name=\"Label\" DataType=\"string\" save=\"true\"/>"
          "<property Name=\"Rate\" DataType=\"float\" save=\"true\"/></object>");
    Write(path_ + "/res/line1.xml", "<Object><Property ID=\"line1\" class=\"Line\"/></Object>");
    Write(path_ + "/res/machine.xml",
          "<Object><Property ID=\"m\" class=\"Machine\" Power=\"1\" Rate=\"1.5\"/></Object>");
    std::filesystem::create_directories(path_ + "/order_id");
    // The directory 7 is the number later passed to RestoreCache, and the index keeps file names
    // and IDs distinct.
    for (long i = 0; i < files; ++i) {
      const std::string name = "machine" + std::to_string(i);
      Write(path_ + "/cache_obj/7/" + name,
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"ENGINE_SCRIPT\":\"Machine\",\"ID\":\"" + name +
                "\",\"Label\":\"restored\",\"Power\":" + std::to_string(i) + ",\"Rate\":1.5}\n");
    }
  }
  ~CacheDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Console lines go to /dev/null while the restore prints them.
class QuietStdout {
 public:
  QuietStdout() {
    // Text buffered earlier is flushed while descriptor 1 still leads to the real output;
    // otherwise it would be lost in /dev/null.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    // Flushed before the descriptor is put back, or the muted lines still in the buffer would
    // reach the console.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Each iteration restores every file of line 7 into a fresh, empty line.
void BM_RestoreCache(benchmark::State& state) {
  const long files = state.range(0);
  CacheDir dir(files);
  char old_cwd[PATH_MAX];
  if (getcwd(old_cwd, sizeof(old_cwd)) == nullptr || chdir(dir.path().c_str()) != 0) {
    state.SkipWithError("cannot enter the run directory");
    return;
  }
  {
    // This scope destroys the server before the working directory is changed back and before `dir`
    // deletes the files. `logic` is declared ahead of the server, so it outlives it.
    QuietLogic logic;
    WorkshopOptions options;
    options.executable_path = dir.path() + "/workshop";
    options.install_log_sink = false;  // no sink: log lines cost nothing here
    // About 12 days, so the periodic timer doesn't come due during a run.
    options.server_timer_interval_ms = INT_MAX / 2;
    CWorkshop server(&logic, options);
    bool started = false;
    {
      QuietStdout quiet;
      started = server.Start();
    }
    if (!started) state.SkipWithError("server start failed");
    for (auto _ : state) {
      if (!started) break;
      // Line 8 has no cache: it only gives the restore an empty factory.
      CLine* line = server.line_table().CreateLine(8, "line1.xml");
      {
        QuietStdout quiet;
        server.line_table().RestoreCache(7);
      }
      // Recycling is left out of the timing; creating the line and switching stdout are inside it.
      state.PauseTiming();
      server.GetClassSet().Recycle(line);
      state.ResumeTiming();
    }
    // The counter spans the whole loop: 10000 files and 3 iterations must give 30000.
    if (logic.restored != files * static_cast<long>(state.iterations())) {
      state.SkipWithError("not every file was restored");
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  }
  // Has to happen before `dir` is destroyed, or the process would be left in a deleted directory
  // for the next benchmark.
  if (chdir(old_cwd) != 0) std::abort();
}
BENCHMARK(BM_RestoreCache)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
