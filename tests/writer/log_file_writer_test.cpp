#include "server/writer/log_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/local_time.h"
#include "server/writer/files_manage.h"
#include "server/writer/write_reporter.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

int g_day = 20;
LocalTime SteppedClock() { return LocalTime{2026, 12, g_day, 23, 59, 59, 999}; }

class LogFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.File("log").c_str(), 0755);
    log_.SetRoot(dir_.path());
    log_.SetName("workshop");
    g_day = 20;
    SetLocalClock(&SteppedClock);
  }
  void TearDown() override { SetLocalClock(nullptr); }
  std::string Day(int day) const {
    std::string text;
    ReadFile(dir_.File("log/202612" + std::to_string(day) + "_workshop.log"), &text);
    return text;
  }

  TempDir dir_;
  CWriteReporter report_{CFilesManage::kErrorIntervalMs};
  CLogFileWriter log_{&report_};
};

// The date is read for every record, so midnight inside one batch splits it
// between the two days' files.
TEST_F(LogFileWriterTest, MidnightWithinABatchSplitsItBetweenTheDays) {
  log_.BeginBatch();
  const std::string before = "before\r\n", after = "after\r\n";
  log_.Write(before.c_str(), before.size() + 1);
  g_day = 21;
  log_.Write(after.c_str(), after.size() + 1);
  log_.Flush();
  g_day = 20;
  log_.BeginBatch();
  log_.Write(before.c_str(), before.size() + 1);
  log_.Flush();
  EXPECT_EQ(Day(20), before + before);
  EXPECT_EQ(Day(21), after);
}

// A record's text ends at its NUL or at its length, whichever comes first;
// nothing past the record is read.
TEST_F(LogFileWriterTest, ARecordEndsAtItsNulOrItsLength) {
  const struct {
    const char* bytes;
    size_t length;
    const char* written;
  } cases[] = {
      {"one\0two", 8, "one"},
      {"threefour", 5, "three"},
      {"\0six", 4, ""},
      {"seven", 0, ""},
  };
  std::string expected;
  log_.BeginBatch();
  for (const auto& c : cases) {
    log_.Write(c.bytes, c.length);
    expected += c.written;
  }
  log_.Flush();
  EXPECT_EQ(Day(20), expected);
}

}  // namespace

namespace {

// Past the size limit the day goes on in "<file>.1", ".2", ...; a new day
// starts with its own file again, and a writer that finds a full file of
// the day (a restart) goes on where the parts end.
TEST_F(LogFileWriterTest, AFullFileOfTheDayGoesOnInNumberedParts) {
  log_.SetMaxBytes(20);
  const std::string line = "0123456789\r\n";  // 12 bytes: one per file
  log_.BeginBatch();
  for (int i = 0; i < 3; ++i) log_.Write(line.c_str(), line.size() + 1);
  log_.Flush();
  const std::string base = dir_.File("log/20261220_workshop.log");
  std::string text;
  ASSERT_TRUE(ReadFile(base, &text));
  EXPECT_EQ(text, line);
  ASSERT_TRUE(ReadFile(base + ".1", &text));
  EXPECT_EQ(text, line);
  ASSERT_TRUE(ReadFile(base + ".2", &text));
  EXPECT_EQ(text, line);

  CLogFileWriter restarted(&report_);
  restarted.SetRoot(dir_.path());
  restarted.SetName("workshop");
  restarted.SetMaxBytes(20);
  restarted.BeginBatch();
  restarted.Write(line.c_str(), line.size() + 1);
  restarted.Flush();
  ASSERT_TRUE(ReadFile(base + ".3", &text));
  EXPECT_EQ(text, line);

  g_day = 21;
  log_.BeginBatch();
  log_.Write(line.c_str(), line.size() + 1);
  log_.Flush();
  EXPECT_EQ(Day(21), line);
}

}  // namespace
