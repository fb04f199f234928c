// The crash reporter against real failures: a helper program fails in a
// temporary directory, the dump it leaves is read here and opened with gdb.
#include "server/crash/crash_reporter.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

constexpr auto kExitLimit = std::chrono::milliseconds(30000);

// The helper run with `mode` in `cwd`; its output goes to a file elsewhere so
// the directory holds nothing but what the reporter writes.
class Helper {
 public:
  // `file_limit`: the largest file the helper may write (RLIMIT_FSIZE), 0
  // for no limit.
  Helper(const std::string& mode, const std::string& cwd, rlim_t file_limit = 0) {
    output_ = output_dir_.File("output.txt");
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file_limit != 0) {
        const struct rlimit limit = {file_limit, file_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
      }
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execl(CRASH_HELPER_PATH, CRASH_HELPER_PATH, mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Helper() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Output() const {
    std::string text;
    testing_support::ReadFile(output_, &text);
    return text;
  }
  bool WaitForOutput(const std::string& text) {
    return testing_support::WaitFor([&] { return Output().find(text) != std::string::npos; },
                                    kExitLimit);
  }
  // The raw wait status, or -1 when the helper is still running at the limit.
  int WaitExit() {
    testing_support::WaitFor(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_ >= 0;
        },
        kExitLimit);
    return status_;
  }

 private:
  TempDir output_dir_;
  std::string output_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// yyyymmddhhmmssmmm of the local time now, as the dump name shows it.
std::string LocalStamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

// The text of the dump's "WORKSHOP" note; empty when the file is no ELF
// core or has no such note.
std::string WorkshopNote(const std::string& core) {
  Elf64_Ehdr header;
  if (core.size() < sizeof(header)) return "";
  std::memcpy(&header, core.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_CORE) return "";
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const size_t at = header.e_phoff + i * sizeof(segment);
    if (at + sizeof(segment) > core.size()) return "";
    std::memcpy(&segment, core.data() + at, sizeof(segment));
    if (segment.p_type != PT_NOTE) continue;
    size_t note = segment.p_offset;
    const size_t end = segment.p_offset + segment.p_filesz;
    while (note + sizeof(Elf64_Nhdr) <= end && end <= core.size()) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, core.data() + note, sizeof(nh));
      const size_t name_at = note + sizeof(nh);
      const size_t desc_at = name_at + (nh.n_namesz + 3) / 4 * 4;
      if (desc_at + nh.n_descsz > end) return "";
      if (std::string(core.data() + name_at) == "WORKSHOP") {
        return std::string(core.data() + desc_at);
      }
      note = desc_at + (nh.n_descsz + 3) / 4 * 4;
    }
  }
  return "";
}

bool HaveGdb() { return std::system("gdb --version > /dev/null 2>&1") == 0; }

// The failing thread's backtrace (gdb's current thread), then every thread's.
struct GdbView {
  std::string current;
  std::string all;
};

GdbView OpenWithGdb(const std::string& dump) {
  const std::string command = std::string("timeout 120 gdb -nx -batch") +
                              " -iex 'set debuginfod enabled off' -ex 'bt 12'" +
                              " -ex 'echo ==all==\\n' -ex 'thread apply all bt 12' " +
                              CRASH_HELPER_PATH + " '" + dump + "' 2>&1";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
  }
  const size_t split = text.find("==all==");
  if (split == std::string::npos) return {text, ""};
  return {text.substr(0, split), text.substr(split)};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Failure {
  const char* label;
  const char* mode;
  int kill_signal;  // sent from outside once the helper is ready; 0: it fails by itself
  int code;
  int signal;
  const char* gdb_signal;
  const char* function;  // in the failing thread's backtrace
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.label; }

class CrashReporterFailure : public testing::TestWithParam<Failure> {};

// One dump named by the pattern with the local time, exit code 1, the code
// and thread in the note, and gdb shows the failing function on the current
// thread and the idle worker on another.
TEST_P(CrashReporterFailure, LeavesOneDumpThatGdbOpens) {
  const Failure& f = GetParam();
  TempDir dir;
  const std::string before = LocalStamp();
  Helper helper(f.mode, dir.path());
  if (f.kill_signal != 0) {
    ASSERT_TRUE(helper.WaitForOutput("ready")) << helper.Output();
    kill(helper.pid(), f.kill_signal);
  }
  const int status = helper.WaitExit();
  const std::string after = LocalStamp();
  ASSERT_TRUE(ExitedWith(status, 1)) << "status " << status << "\n" << helper.Output();

  const std::vector<std::string> files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(files[0], match, std::regex(R"(\[workshop\]DUMP(\d{17})\.dmp)")))
      << files[0];
  EXPECT_LE(before, match[1].str());
  EXPECT_GE(after, match[1].str());

  std::string core;
  ASSERT_TRUE(testing_support::ReadFile(dir.File(files[0]), &core));
  EXPECT_EQ(WorkshopNote(core), "code=" + std::to_string(f.code) +
                                    " signal=" + std::to_string(f.signal) +
                                    " tid=" + std::to_string(helper.pid()));

  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed";
  const GdbView gdb = OpenWithGdb(dir.File(files[0]));
  EXPECT_NE(gdb.current.find(std::string("Program terminated with signal ") + f.gdb_signal),
            std::string::npos)
      << gdb.current;
  EXPECT_NE(gdb.current.find(f.function), std::string::npos) << gdb.current;
  EXPECT_NE(gdb.all.find("IdleWorker"), std::string::npos) << gdb.all;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CrashReporterFailure,
    testing::Values(
        Failure{"NullWrite", "segv", 0, SIGSEGV, SIGSEGV, "SIGSEGV", "WriteThroughNull"},
        Failure{"Interrupt", "wait", SIGINT, 10, SIGINT, "SIGINT", "WaitForSignal"},
        Failure{"Terminate", "wait", SIGTERM, 12, SIGTERM, "SIGTERM", "WaitForSignal"},
        Failure{"PureVirtualCall", "purevirtual", 0, 3, 0, "SIGABRT", "CallArea"},
        Failure{"AllocationFailure", "nomem", 0, 4, 0, "SIGABRT", "AllocateHuge"},
        Failure{"Abort", "abort", 0, 7, SIGABRT, "SIGABRT", "AbortNow"},
        Failure{"DivideByZero", "fpe", 0, SIGFPE, SIGFPE, "SIGFPE", "DivideByZero"},
        // Caught on the alternate stack although the thread's own is used up.
        Failure{"StackOverflow", "overflow", 0, SIGSEGV, SIGSEGV, "SIGSEGV", "Recurse"}),
    [](const testing::TestParamInfo<Failure>& info) { return info.param.label; });

// Two threads fault together: the second waits for the first's dump under
// the crash lock and the process ends after that one dump.
TEST(CrashReporter, TwoFailingThreadsLeaveOneDump) {
  TempDir dir;
  Helper helper("twothreads", dir.path());
  ASSERT_TRUE(ExitedWith(helper.WaitExit(), 1)) << helper.Output();
  const std::vector<std::string> files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::string core;
  ASSERT_TRUE(testing_support::ReadFile(dir.File(files[0]), &core));
  const std::string note = WorkshopNote(core);
  EXPECT_EQ(note.rfind("code=11 signal=11 tid=", 0), 0u) << note;
  EXPECT_NE(note, "code=11 signal=11 tid=" + std::to_string(helper.pid()));  // not main

  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed";
  const GdbView gdb = OpenWithGdb(dir.File(files[0]));
  EXPECT_NE(gdb.current.find("WriteThroughNull"), std::string::npos) << gdb.current;
  // Both faulting threads are in the dump.
  EXPECT_GE(Count(gdb.all, "FaultOnThread"), 2u) << gdb.all;
}

// When the dump cannot be written the process still ends with code 1: the
// file cannot be created, or the writer faults while it holds the crash lock
// (it must neither wait for itself nor die of the fault).
TEST(CrashReporter, EndsWithCodeOneWhenTheDumpFails) {
  struct Case {
    const char* mode;
    size_t files;
  };
  // The fault comes before the file is made: nothing is left behind.
  const Case cases[] = {{"nodir", 0}, {"faultindump", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    Helper helper(c.mode, dir.path());
    const int status = helper.WaitExit();
    EXPECT_TRUE(ExitedWith(status, 1)) << "status " << status << "\n" << helper.Output();
    EXPECT_EQ(Files(dir.path()).size(), c.files);
  }
}

// A direct WriteDump holds the other threads only while it writes.
TEST(CrashReporter, WriteDumpLetsTheProcessGoOn) {
  TempDir dir;
  Helper helper("writedump", dir.path());
  ASSERT_TRUE(ExitedWith(helper.WaitExit(), 0)) << helper.Output();
  EXPECT_NE(helper.Output().find("written=1\nresumed\n"), std::string::npos) << helper.Output();
  const std::vector<std::string> files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u);

  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed";
  const GdbView gdb = OpenWithGdb(dir.File(files[0]));
  EXPECT_NE(gdb.current.find("WriteDumpAndGoOn"), std::string::npos) << gdb.current;
  EXPECT_NE(gdb.all.find("IdleWorker"), std::string::npos) << gdb.all;
}

std::atomic<int> g_previous_calls{0};
void PreviousHandler(int) { g_previous_calls.fetch_add(1); }
void PreviousNewHandler() {}

bool HandlerIs(int signo, void (*handler)(int)) {
  struct sigaction current;
  sigaction(signo, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler;
}

// In this process: the reporter's handlers replace the previous ones and
// Uninstall puts those back, so a SIGTERM reaches the previous handler again.
TEST(CrashReporter, UninstallPutsThePreviousHandlersBack) {
  signal(SIGTERM, PreviousHandler);
  signal(SIGSEGV, PreviousHandler);
  signal(SIGINT, SIG_IGN);
  std::set_new_handler(PreviousNewHandler);

  CCrashReporter* reporter = CCrashReporter::Install();
  EXPECT_TRUE(reporter->CheckHandlers());
  EXPECT_FALSE(HandlerIs(SIGTERM, PreviousHandler));
  EXPECT_NE(std::get_new_handler(), PreviousNewHandler);
  CCrashReporter::Uninstall(reporter);

  EXPECT_TRUE(HandlerIs(SIGTERM, PreviousHandler));
  EXPECT_TRUE(HandlerIs(SIGSEGV, PreviousHandler));
  EXPECT_TRUE(HandlerIs(SIGINT, SIG_IGN));
  EXPECT_EQ(std::get_new_handler(), PreviousNewHandler);
  raise(SIGTERM);
  EXPECT_EQ(g_previous_calls.load(), 1);

  std::set_new_handler(nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGSEGV, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}

TEST(CrashReporter, CheckHandlersNoticesAReplacedHandler) {
  struct Case {
    const char* what;
    void (*replace)();
  };
  const Case cases[] = {
      {"SIGINT ignored", [] { signal(SIGINT, SIG_IGN); }},
      {"SIGSEGV default", [] { signal(SIGSEGV, SIG_DFL); }},
      {"new handler", [] { std::set_new_handler(nullptr); }},
  };
  for (const Case& c : cases) {
    CCrashReporter* reporter = CCrashReporter::Install();
    ASSERT_TRUE(reporter->CheckHandlers()) << c.what;
    c.replace();
    EXPECT_FALSE(reporter->CheckHandlers()) << c.what;
    CCrashReporter::Uninstall(reporter);
  }
  // A handler the reporter does not own (SIGPIPE, ignored by the server's
  // socket start-up) is no concern of it.
  CCrashReporter* reporter = CCrashReporter::Install();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(reporter->CheckHandlers());
  CCrashReporter::Uninstall(reporter);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace

namespace {

// The dump of a process with much untouched memory takes about what the
// process held, not what it had mapped, and still opens in gdb with every
// thread's backtrace and the written memory in place.
TEST(CrashReporter, DumpTakesTheResidentMemoryNotTheMapped) {
  TempDir dir;
  Helper helper("sparse", dir.path());
  ASSERT_TRUE(ExitedWith(helper.WaitExit(), 1)) << helper.Output();
  std::smatch match;
  const std::string out = helper.Output();
  ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(resident=(\d+))"))) << out;
  const long long resident = std::stoll(match[1].str());
  const std::vector<std::string> files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(dir.File(files[0]).c_str(), &st), 0);
  const long long on_disk = static_cast<long long>(st.st_blocks) * 512;
  // The mapping and the stacks alone come to 96 MiB of addresses.
  EXPECT_GT(st.st_size, 96ll << 20);
  // About the resident memory: the dump adds its notes and the relocated
  // pages of the libraries, and leaves out their code.
  EXPECT_LT(on_disk, resident + (4ll << 20)) << "resident " << resident;
  std::string core;
  ASSERT_TRUE(testing_support::ReadFile(dir.File(files[0]), &core));
  EXPECT_NE(core.find("sparse-marker-7f3a"), std::string::npos);

  if (!HaveGdb()) GTEST_SKIP() << "gdb is not installed";
  const GdbView gdb = OpenWithGdb(dir.File(files[0]));
  EXPECT_NE(gdb.current.find("FaultWithUntouchedMemory"), std::string::npos) << gdb.current;
  EXPECT_EQ(Count(gdb.all, "SparseWorker"), 4u) << gdb.all;
  EXPECT_NE(gdb.all.find("IdleWorker"), std::string::npos) << gdb.all;
  EXPECT_EQ(gdb.all.find("Cannot access memory"), std::string::npos) << gdb.all;
}

// A dump cut short (here by a file size limit) is removed, and the process
// still ends with code 1.
TEST(CrashReporter, RemovesADumpThatCouldNotBeWrittenWhole) {
  TempDir dir;
  Helper helper("segv", dir.path(), 1 << 20);
  ASSERT_TRUE(ExitedWith(helper.WaitExit(), 1)) << helper.Output();
  EXPECT_TRUE(Files(dir.path()).empty());
  EXPECT_NE(helper.Output().find(" could not be written whole and was removed"), std::string::npos)
      << helper.Output();
}

// Without room for the dump's own size (plus what stays free) none is begun.
TEST(CrashReporter, StartsNoDumpWithoutRoomForIt) {
  TempDir dir;
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  {
    Helper helper("segv", dir.path());
    EXPECT_TRUE(ExitedWith(helper.WaitExit(), 1)) << helper.Output();
    EXPECT_TRUE(Files(dir.path()).empty());
    EXPECT_NE(helper.Output().find(" was not started: "), std::string::npos) << helper.Output();
  }
  umount2(dir.path().c_str(), MNT_DETACH);
}

// The newest ten dumps of the server's own pattern stay; each one removed is
// named on the console. Other files are left alone.
TEST(CrashReporter, KeepsTheNewestTenDumps) {
  TempDir dir;
  std::vector<std::string> old;
  for (int i = 0; i < 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "[workshop]DUMP2026010100000%04d.dmp", i);
    old.push_back(name);
    dir.Write(name, "old");
    // Written an hour apart, the oldest first.
    const struct timespec times[2] = {{1767225600 + i * 3600, 0}, {1767225600 + i * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), times, 0), 0);
  }
  const std::vector<std::string> others = {"[other]DUMP20260101000000000.dmp",
                                           "[workshop]DUMP20260101000000000.dmp.gz", "notes.txt"};
  for (const std::string& name : others) dir.Write(name, "keep");
  Helper helper("segv", dir.path());
  ASSERT_TRUE(ExitedWith(helper.WaitExit(), 1)) << helper.Output();

  const std::string out = helper.Output();
  EXPECT_EQ(Count(out, "INFO, (CCrashReporter::PruneDumps) dump removed, dumps_kept:10, file:"), 3u)
      << out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(out.find("file:" + old[i] + "\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir.File(old[i])));
  }
  for (int i = 3; i < 12; ++i) EXPECT_TRUE(std::filesystem::exists(dir.File(old[i]))) << old[i];
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(dir.File(name)));
  EXPECT_EQ(Files(dir.path()).size(), 10u + others.size());
}

}  // namespace
