#include "server/writer/files_manage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;

std::string CachePayload(int line_id, const std::string& name, const char* text) {
  std::string payload(kCacheHeaderBytes, '\0');
  std::memcpy(&payload[0], &line_id, 4);
  std::memcpy(&payload[4], name.data(), name.size());
  if (text != nullptr) payload.append(text, std::strlen(text) + 1);
  return payload;
}

std::atomic<int> g_day{20};
LocalTime SteppedClock() { return LocalTime{2026, 12, g_day.load(), 23, 59, 59, 999}; }

class FilesManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry function makes these at process start.
    ::mkdir(dir_.File("log").c_str(), 0755);
    ::mkdir(dir_.File("cache_obj").c_str(), 0755);
    files_.SetRoot(dir_.path());
    files_.SetName("workshop");
    // Log file names carry the day: a test must not see midnight pass.
    g_day = 20;
    SetLocalClock(&SteppedClock);
  }
  void TearDown() override {
    files_.StopAndJoin();
    SetLocalClock(nullptr);
  }
  bool Push(int kind, int type, const std::string& payload) {
    return files_.PushMsg(kind, type, payload.data(), static_cast<int>(payload.size()));
  }
  bool PushLog(const std::string& line) {
    return files_.PushMsg(kFileKindLog, kFileTypeLog, line.c_str(),
                          static_cast<int>(line.size() + 1));
  }
  // Runs the writer until everything queued so far is on disk.
  void Flush() {
    files_.StartThread();
    files_.StopAndJoin();
  }

  TempDir dir_;
  CFilesManage files_;
};

TEST_F(FilesManageTest, RecordsArePerformedInOrderAcrossSwaps) {
  files_.StartThread();
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    expected += line;
    ASSERT_TRUE(PushLog(line));
  }
  files_.StopAndJoin();
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.File("log/20261220_workshop.log"), &text));
  EXPECT_EQ(text, expected);
}

TEST_F(FilesManageTest, SnapshotThenRemoveLeavesNoFileAndTheReverseLeavesIt) {
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(3, "a", "{\"x\":1}\n")));
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheRemove, CachePayload(3, "a", nullptr)));
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheRemove, CachePayload(3, "b", nullptr)));
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(3, "b", "{\"y\":2}\n")));
  Flush();
  EXPECT_FALSE(FileExists(dir_.File("cache_obj/3/a")));
  std::string text;
  // The line's directory did not exist; the write made it.
  ASSERT_TRUE(ReadFile(dir_.File("cache_obj/3/b"), &text));
  EXPECT_EQ(text, "{\"y\":2}\n");
}

TEST_F(FilesManageTest, OrderFileIsReplacedWhole) {
  const std::string first = "{\"Order\":[{\"index\":1,\"line_id\":5,\"prefix\":\"ORD\"}]}\n";
  const std::string second = "{\"Order\":[]}\n";
  ASSERT_TRUE(Push(kFileKindOrderId, kFileTypeOrderId, first + '\0'));
  ASSERT_TRUE(Push(kFileKindOrderId, kFileTypeOrderId, second + '\0'));
  Flush();
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, second);
}

// A replacement is written beside the file and renamed over it, so a process
// that ends mid-write leaves the old file whole; one that cannot be put in
// place leaves the old contents and no partial file.
TEST_F(FilesManageTest, ReplacementsLeaveNoPartialFile) {
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(3, "a", "{\"x\":1}\n")));
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(3, "a", "{\"x\":2}\n")));
  ASSERT_TRUE(Push(kFileKindOrderId, kFileTypeOrderId, std::string("{\"Order\":[]}\n") + '\0'));
  Flush();
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.File("cache_obj/3/a"), &text));
  EXPECT_EQ(text, "{\"x\":2}\n");
  EXPECT_FALSE(FileExists(dir_.File("cache_obj/3/.writing")));
  EXPECT_FALSE(FileExists(dir_.File("order_id/.writing")));

  // A directory that is not empty cannot be replaced by a file.
  ::mkdir(dir_.File("cache_obj/3/b").c_str(), 0755);
  ::mkdir(dir_.File("cache_obj/3/b/keep").c_str(), 0755);
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(3, "b", "{}\n")));
  testing::internal::CaptureStdout();
  Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The file " + dir_.File("cache_obj/3/b") + " was not written: Is a directory\n");
  EXPECT_TRUE(FileExists(dir_.File("cache_obj/3/b/keep")));
  EXPECT_FALSE(FileExists(dir_.File("cache_obj/3/.writing")));
}

TEST_F(FilesManageTest, ByteLimitRefusesOnceReachedUntilTheWriterSwaps) {
  files_.SetByteLimit(100);
  const std::string line(90, 'x');
  EXPECT_EQ(files_.QueuedBytes(), 0u);
  EXPECT_TRUE(PushLog(line));  // 16 + 91 bytes: now over the limit
  EXPECT_EQ(files_.QueuedBytes(), 107u);
  EXPECT_FALSE(PushLog(line));  // refused, lost, and counted
  EXPECT_FALSE(PushLog(line));
  EXPECT_EQ(files_.DroppedRecords(), 2u);
  Flush();
  files_.SetByteLimit(100);
  EXPECT_EQ(files_.QueuedBytes(), 0u);
  EXPECT_TRUE(PushLog(line));  // the swap emptied the producer buffer
  EXPECT_EQ(files_.DroppedRecords(), 2u);
}

// A backlog grows the buffers; once the writer has caught up, small batches
// give the memory back instead of holding the backlog's peak for good.
TEST_F(FilesManageTest, BuffersShrinkBackAfterABacklog) {
  const std::string line(999, 'b');
  const int lines = 16 * 1024;
  for (int i = 0; i < lines; ++i) ASSERT_TRUE(PushLog(line + "\n"));
  EXPECT_GE(files_.BufferBytes(), 16u << 20);
  files_.StartThread();
  // Each buffer serves as the batch buffer in turn; a few small batches
  // reach both.
  int small = 0;
  for (; small < 200 && files_.BufferBytes() > (2u << 20); ++small) {
    ASSERT_TRUE(PushLog("small\n"));
    for (int wait = 0; wait < 1000 && !files_.Idle(); ++wait) usleep(1000);
  }
  EXPECT_LE(files_.BufferBytes(), 2u << 20);
  files_.StopAndJoin();
  // Shrinking kept every record.
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("log/20261220_workshop.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(lines) * 1000 + small * 6);
}

TEST_F(FilesManageTest, UnwritableLogDirectoryIsReportedAndTheWriterGoesOn) {
  files_.SetRoot(dir_.File("missing"));
  ASSERT_TRUE(PushLog("one\r\n"));
  ASSERT_TRUE(PushLog("two\r\n"));
  testing::internal::CaptureStdout();
  Flush();
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string message =
      "The file " + dir_.File("missing") + "/log/20261220_workshop.log was not opened\n";
  EXPECT_EQ(console, message + message);
}

TEST_F(FilesManageTest, UnknownKindIsReportedWithItsType) {
  ASSERT_TRUE(Push(9, 55, std::string("x") + '\0'));
  testing::internal::CaptureStdout();
  Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CFilesManage::ProcessMsg error type: 55");
}

// Within one batch only the last replacement or removal of a file is
// performed; the files end as performing every record would leave them.
TEST_F(FilesManageTest, ABatchEndsEachFileAsAllItsRecordsWould) {
  const struct {
    const char* name;
    std::vector<const char*> texts;  // nullptr: a removal
    const char* left;                // nullptr: no file
  } cases[] = {
      {"a", {"1", "2", "3"}, "3"},
      {"b", {"1", nullptr}, nullptr},
      {"c", {nullptr, "1"}, "1"},
      {"d", {"1", nullptr, "2", nullptr, "3"}, "3"},
  };
  dir_.Write("cache_obj/4/b", "old");
  for (const auto& c : cases) {
    for (const char* text : c.texts) {
      ASSERT_TRUE(Push(kFileKindCacheObject, text ? kFileTypeCacheWrite : kFileTypeCacheRemove,
                       CachePayload(4, c.name, text)));
    }
  }
  for (const char* order : {"{\"Order\":1}\n", "{\"Order\":2}\n"}) {
    ASSERT_TRUE(Push(kFileKindOrderId, kFileTypeOrderId, std::string(order) + '\0'));
  }
  Flush();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    const bool exists = ReadFile(dir_.File("cache_obj/4/") + c.name, &text);
    EXPECT_EQ(exists, c.left != nullptr);
    if (c.left != nullptr) {
      EXPECT_EQ(text, c.left);
    }
  }
  std::string order;
  ASSERT_TRUE(ReadFile(dir_.File("order_id/Order.file"), &order));
  EXPECT_EQ(order, "{\"Order\":2}\n");
}

// The day's log file stays open; one moved away meanwhile is left to whoever
// moved it and the next batch opens a new one under the name.
TEST_F(FilesManageTest, AMovedLogFileIsFollowedByANewOne) {
  ASSERT_TRUE(PushLog("one\r\n"));
  Flush();
  const std::string path = dir_.File("log/20261220_workshop.log");
  ASSERT_EQ(std::rename(path.c_str(), dir_.File("log/moved.log").c_str()), 0);
  ASSERT_TRUE(PushLog("two\r\n"));
  Flush();
  std::string moved, fresh;
  ASSERT_TRUE(ReadFile(dir_.File("log/moved.log"), &moved));
  ASSERT_TRUE(ReadFile(path, &fresh));
  EXPECT_EQ(moved, "one\r\n");
  EXPECT_EQ(fresh, "two\r\n");
}

std::atomic<int64_t> g_now_ms{0};
int64_t SteppedMs() { return g_now_ms.load(); }

// A full disk: each failed write names the file and the system's reason on
// the console; the log gets one ERROR line per kind of file per minute, and
// the writer goes on once there is room again.
TEST_F(FilesManageTest, AFullDiskIsReportedWithTheReasonAndOncePerMinute) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  testing_support::LogCapture log;
  g_now_ms = 0;
  files_.SetErrorClock(&SteppedMs);
  const std::string path = dir_.File("log/20261220_workshop.log");
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  ::mkdir(dir_.File("cache_obj/2").c_str(), 0755);
  ASSERT_EQ(::symlink("/dev/full", dir_.File("cache_obj/2/.writing").c_str()), 0);
  const std::string full = " was not written: No space left on device\n";
  for (int64_t at : {0, 59999, 60000}) {
    g_now_ms = at;
    ASSERT_TRUE(PushLog("line\r\n"));
    testing::internal::CaptureStdout();
    Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The file " + path + full) << at;
  }
  EXPECT_EQ(log.Count("ERROR, (CFilesManage::ProcessMsg) file not written, kind:1,file:" + path +
                      ",reason:No space left on device"),
            2)
      << log.Dump();

  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(2, "m", "{}\n")));
  testing::internal::CaptureStdout();
  Flush();
  EXPECT_NE(
      testing::internal::GetCapturedStdout().find("The file " + dir_.File("cache_obj/2/m") + full),
      std::string::npos);
  EXPECT_EQ(log.Count("ERROR, (CFilesManage::ProcessMsg) file not written, kind:2,file:"), 1)
      << log.Dump();
  EXPECT_FALSE(FileExists(dir_.File("cache_obj/2/m")));

  // Room again: the same records go through.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_TRUE(PushLog("back\r\n"));
  ASSERT_TRUE(Push(kFileKindCacheObject, kFileTypeCacheWrite, CachePayload(2, "m", "{}\n")));
  Flush();
  std::string text;
  ASSERT_TRUE(ReadFile(path, &text));
  EXPECT_EQ(text.substr(text.size() - 6), "back\r\n");
  EXPECT_TRUE(FileExists(dir_.File("cache_obj/2/m")));
}

// The file is chosen when the writer performs a record, not when it was
// stamped.
TEST_F(FilesManageTest, FirstRecordAfterMidnightGoesToTheNewDaysFile) {
  ASSERT_TRUE(PushLog("before\r\n"));
  Flush();
  g_day = 21;
  ASSERT_TRUE(PushLog("stamped before midnight\r\n"));
  Flush();
  std::string day1, day2;
  ASSERT_TRUE(ReadFile(dir_.File("log/20261220_workshop.log"), &day1));
  ASSERT_TRUE(ReadFile(dir_.File("log/20261221_workshop.log"), &day2));
  EXPECT_EQ(day1, "before\r\n");
  EXPECT_EQ(day2, "stamped before midnight\r\n");
}

}  // namespace
