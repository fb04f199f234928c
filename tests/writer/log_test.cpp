/*
 * Checks a log line on its way from the LOG macros to its destination. Some tests capture what the
 * macros build and compare its text, its cut length and the per-site suppression. Others hand
 * finished text straight to ServerLogSink and look at the stamped records that reach a writer, the
 * console and the day's file. The clocks and the lost-line count are shared by the whole process,
 * so a test that installs a fixed clock passes nullptr at its end to keep it from later tests.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/local_time.h"
#include "server/writer/file_writer.h"
#include "server/writer/files_manage.h"
#include "server/writer/log_sink.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;

TEST(LogBuilder, FormsPrefixFunctionPiecesAndSourcePosition) {
  LogCapture log;
  // Must stay directly above the LOG_ERROR, because the expected source position is worked out as
  // this line plus one.
  const int line = __LINE__ + 1;
  LOG_ERROR("CWorkshop::Init", "read config failed");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "ERROR, (CWorkshop::Init) read config failed log_test.cpp:" + std::to_string(line));
}

TEST(LogBuilder, PiecesRunTogetherAndNumbersPrintAsDecimals) {
  LogCapture log;
  // The second number is the largest uint64_t; going through a signed type would print it as -1.
  LOG_DEBUG("CNetWork::SendData", "connector id error! connector id:", static_cast<size_t>(7),
            " container:", static_cast<uint64_t>(18446744073709551615ull));
  LOG_WARN("CObject::SetInt", "property not found,name:", std::string("speed"), "desc:", -3);
  LOG_INFO("X::Y");
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0].rfind("DEBUG, (CNetWork::SendData) connector id error! connector id:7 "
                                 "container:18446744073709551615 log_test.cpp:",
                                 0),
            0u);
  EXPECT_EQ(
      log.lines()[1].rfind("WARN, (CObject::SetInt) property not found,name:speeddesc:-3 ", 0), 0u);
  // With no pieces, the space after the function name and the one before the source position meet,
  // hence two spaces.
  EXPECT_EQ(log.lines()[2].rfind("INFO, (X::Y)  log_test.cpp:", 0), 0u);
}

TEST(LogBuilder, OverlongLineIsCutAt2047Characters) {
  LogCapture log;
  const std::string piece(1500, 'x');
  // Two pieces of 1500 make 3000 characters before the prefix is counted, so the cut falls inside
  // the second piece.
  LOG_INFO("CTest::Long", piece, piece);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string& built = log.lines()[0];
  EXPECT_EQ(built.size(), 2047u);
  // The source position no longer fits.
  EXPECT_EQ(built.find("log_test.cpp"), std::string::npos);
}

TEST(LogBuilder, NothingIsBuiltWithoutASink) {
  SetLogSink(nullptr, nullptr);
  int evaluated = 0;
  auto piece = [&]() {
    ++evaluated;
    return "x";
  };
  // The macro's arguments are not evaluated when no sink is set, so a log call must not carry side
  // effects the program needs.
  LOG_ERROR("CTest::Silent", piece());
  EXPECT_EQ(evaluated, 0);
}

LocalTime FixedTime() { return LocalTime{2026, 3, 4, 5, 6, 7, 89}; }

// The sink queues the stamped line for the day's file and echoes it.
TEST(ServerSink, StampsCutsQueuesAndEchoes) {
  testing_support::TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.File("log").c_str(), 0755));
  CFilesManage files;
  files.SetRoot(dir.path());
  files.SetName("workshop");
  // Set before the first record, since the date appears both in the stamp and in the file name
  // 20260304_workshop.log.
  SetLocalClock(&FixedTime);

  const std::string content(600, 'a');
  testing::internal::CaptureStdout();
  ServerLogSink(&files, content.c_str());
  // A null text adds nothing, neither to the console nor to the file.
  ServerLogSink(&files, nullptr);
  // Text a client typed cannot pose as a record of its own.
  ServerLogSink(&files, "INFO, (T::f) hi\r\n[2099-01-01 00:00:00.000] ERROR, (T::g) x\ny");
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string stamp = "[2026-03-04 05:06:07.089] ";
  const std::string cut = stamp + std::string(480, 'a') + "\r\n";
  // CR and LF each become one space, so "\r\n" leaves two spaces and "\n" leaves one.
  const std::string one_line =
      stamp + "INFO, (T::f) hi  [2099-01-01 00:00:00.000] ERROR, (T::g) x y\r\n";
  // The console echo carries one more line end after each record than the file does.
  EXPECT_EQ(console, cut + "\r\n" + one_line + "\r\n");

  files.StartThread();
  // The file is read only after the join, when the queued records have been written.
  files.StopAndJoin();
  std::string text;
  ASSERT_TRUE(testing_support::ReadFile(dir.File("log/20260304_workshop.log"), &text));
  EXPECT_EQ(text, cut + one_line);
  SetLocalClock(nullptr);
}

}  // namespace

namespace flood {

int64_t g_now = 100;
int64_t FakeSeconds() { return g_now; }

// Keeps a single LOG_ERROR for all callers, so that every call counts against the same site.
void LogEmptyLine(int i) { LOG_ERROR("CWorkshop::ProcessMsg", "error msg:", i); }

// One site repeating: the first lines of each second keep their text, the
// rest become one count, reported at the site's next second or by the
// server's tick, whichever comes first.
TEST(LogFlood, ASiteRepeatingIsCountedAfterItsFirstLines) {
  LogCapture log;
  SetLogSuppressionClock(&FakeSeconds);
  g_now = 100;
  for (int i = 0; i < 100000; ++i) LogEmptyLine(i);
  const size_t first = logging::kLinesPerSitePerSecond;
  ASSERT_EQ(log.lines().size(), first);
  EXPECT_EQ(log.lines()[0].rfind("ERROR, (CWorkshop::ProcessMsg) error msg:0 log_test.cpp:", 0),
            0u);
  // Within the same second the tick has nothing to say yet.
  FlushSuppressedLogLines();
  ASSERT_EQ(log.lines().size(), first);
  g_now = 101;
  FlushSuppressedLogLines();
  ASSERT_EQ(log.lines().size(), first + 1);
  EXPECT_EQ(
      log.lines().back().rfind("ERROR, (CWorkshop::ProcessMsg) suppressed " +
                                   std::to_string(100000 - first) + " similar lines log_test.cpp:",
                               0),
      0u)
      << log.lines().back();
  // The first flush used up the count, so a second one adds no line.
  FlushSuppressedLogLines();
  EXPECT_EQ(log.lines().size(), first + 1);

  // The next second's burst: its first lines again, then the report comes
  // with the site's first line of the second after.
  for (int i = 0; i < 30; ++i) LogEmptyLine(i);
  g_now = 102;
  LogEmptyLine(-1);
  // With a limit of 20 this is 20 + 1 report + 20 + 1 report + 1 new line = 43. The reports do not
  // use up the site's allowance.
  ASSERT_EQ(log.lines().size(), 2 * first + 3);
  EXPECT_EQ(log.lines()[2 * first + 1].rfind(
                "ERROR, (CWorkshop::ProcessMsg) suppressed 10 similar lines ", 0),
            0u)
      << log.lines()[2 * first + 1];
  EXPECT_EQ(log.lines().back().rfind("ERROR, (CWorkshop::ProcessMsg) error msg:-1 ", 0), 0u);
  // Other sites are counted apart.
  LOG_INFO("Other::Site", "still here");
  EXPECT_EQ(log.lines().back().rfind("INFO, (Other::Site) still here", 0), 0u);
  SetLogSuppressionClock(nullptr);
}

// A writer whose queue is full, then takes lines again.
class RefusingWriter : public IFileWriter {
 public:
  bool PushMsg(int, int, const void* payload, int length) override {
    if (refuse > 0) {
      --refuse;
      return false;
    }
    // Leaves out the payload's last byte, so length must be at least 1; zero would turn into a
    // huge size_t.
    lines.emplace_back(static_cast<const char*>(payload), static_cast<size_t>(length - 1));
    return true;
  }
  uint64_t QueuedBytes() override { return 0; }
  uint64_t DroppedRecords() const override { return 0; }
  bool Idle() const override { return true; }
  int refuse = 0;
  std::vector<std::string> lines;
};

TEST(LogFlood, LinesTheWriterRefusedAreCountedInOneErrorLine) {
  RefusingWriter writer;
  writer.refuse = 100;
  for (int i = 0; i < 100; ++i) ServerLogSink(&writer, "INFO, (X::Y) trace");
  EXPECT_TRUE(writer.lines.empty());
  // The exact figure holds only if no earlier test left lost lines uncounted.
  EXPECT_EQ(LostLogLines(), 100u);
  ServerLogSink(&writer, "INFO, (X::Y) after");
  // The accepted line goes first and the loss report follows it, both from one sink call.
  ASSERT_EQ(writer.lines.size(), 2u);
  EXPECT_NE(writer.lines[0].find("] INFO, (X::Y) after\r\n"), std::string::npos);
  EXPECT_NE(writer.lines[1].find("] ERROR, (ServerLogSink) log lines lost, writer queue full, "
                                 "count:100\r\n"),
            std::string::npos)
      << writer.lines[1];
  EXPECT_EQ(LostLogLines(), 0u);
  ServerLogSink(&writer, "INFO, (X::Y) quiet");
  // The count was cleared by its report, so this call adds just its own line: 2 + 1 = 3.
  EXPECT_EQ(writer.lines.size(), 3u);
}

}  // namespace flood
