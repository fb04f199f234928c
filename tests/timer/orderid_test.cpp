#include "server/orderid.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "server/files_manage.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;

// An order-id generator and a writer of its own, both rooted in a fresh
// temporary directory.
class OrderIdTest : public ::testing::Test {
 protected:
  OrderIdTest() : ids_(&files_) {
    files_.SetRoot(dir_.path());
    ids_.SetRoot(dir_.path());
  }
  void WriteOrderFile(const std::string& text) { dir_.Write("order_id/Order.file", text); }
  // Runs the writer over everything queued so far; "" when there is no file.
  std::string FileText() {
    files_.StartThread();
    files_.StopAndJoin();
    std::string text;
    ReadFile(dir_.File("order_id/Order.file"), &text);
    return text;
  }

  LogCapture log_;
  TempDir dir_;
  CFilesManage files_;
  COrderId ids_;
};

TEST_F(OrderIdTest, FreshStartCountsFromOneAndWritesTheCompactFile) {
  ASSERT_TRUE(ids_.Init());
  EXPECT_TRUE(log_.Contains("INFO, (COrderId::Init) can not found file:" + dir_.path() +
                            "/order_id/Order.file "))
      << log_.Dump();
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_1");
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_2");
  EXPECT_EQ(FileText(), "{\"Order\":[{\"index\":2,\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
}

TEST_F(OrderIdTest, RestartContinuesEachLineFromTheFile) {
  // Line 5 is listed twice: the entry read first counts. Line 12 has no prefix.
  WriteOrderFile(
      "{\"Order\":[{\"index\":7,\"line_id\":5,\"prefix\":\"ORD\"},"
      "{\"index\":1,\"line_id\":3,\"prefix\":\"LOT\"},{\"index\":40,\"line_id\":12},"
      "{\"index\":99,\"line_id\":5,\"prefix\":\"XYZ\"}]}\n");
  ASSERT_TRUE(ids_.Init());
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_8");
  EXPECT_STREQ(ids_.GetOrderId("NEW", 12), "NEW_12_41");
  EXPECT_EQ(FileText(),
            "{\"Order\":[{\"index\":1,\"line_id\":3,\"prefix\":\"LOT\"},"
            "{\"index\":8,\"line_id\":5,\"prefix\":\"ORD\"},"
            "{\"index\":41,\"line_id\":12,\"prefix\":\"NEW\"}]}\n");
  EXPECT_EQ(log_.Count("ERROR"), 0) << log_.Dump();
}

TEST_F(OrderIdTest, AFileOfManyLinesLoadsInFull) {
  constexpr int kLines = 2000;
  std::string text = "{\"Order\":[";
  for (int line = 0; line < kLines; ++line) {
    if (line != 0) text += ",";
    text += "{\"index\":" + std::to_string(line * 3) + ",\"line_id\":" + std::to_string(line) +
            ",\"prefix\":\"P\"}";
  }
  WriteOrderFile(text + "]}\n");
  ASSERT_TRUE(ids_.Init());
  EXPECT_STREQ(ids_.GetOrderId("P", 0), "P_0_1");
  EXPECT_STREQ(ids_.GetOrderId("P", kLines - 1), "P_1999_5998");
  const std::string saved = FileText();
  size_t entries = 0;
  for (size_t at = saved.find("\"line_id\""); at != std::string::npos;
       at = saved.find("\"line_id\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<size_t>(kLines));
}

TEST_F(OrderIdTest, FileKeepsTheFirstPrefixAndListsLinesAscending) {
  ASSERT_TRUE(ids_.Init());
  EXPECT_STREQ(ids_.GetOrderId("ORD", 9), "ORD_9_1");
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_1");
  EXPECT_STREQ(ids_.GetOrderId("LOT", 5), "LOT_5_2");
  EXPECT_STREQ(ids_.GetOrderId("X", 2), "X_2_1");
  EXPECT_EQ(FileText(),
            "{\"Order\":[{\"index\":1,\"line_id\":2,\"prefix\":\"X\"},"
            "{\"index\":2,\"line_id\":5,\"prefix\":\"ORD\"},"
            "{\"index\":1,\"line_id\":9,\"prefix\":\"ORD\"}]}\n");
}

TEST(OrderIdFile, UnexpectedContentLoadsWhatIsWellFormedAndNeverThrows) {
  struct Case {
    const char* text;
    int errors;  // ERROR lines Init logs
    int line;    // the line drawn afterwards
    const char* next_id;
  };
  const std::string deep = "{\"Order\":" + std::string(5000, '[');  // the reader throws
  const Case cases[] = {
      // Every malformed element is skipped; one line reports them all.
      {"{\"Order\":[3,\"x\",{\"line_id\":\"6\",\"index\":1},{\"line_id\":7,\"index\":1.5},"
       "{\"line_id\":8,\"index\":2,\"prefix\":9},{\"line_id\":9,\"index\":4294967296},"
       "{\"line_id\":true,\"index\":1},{\"line_id\":5,\"index\":7,\"prefix\":\"ORD\"}]}",
       1, 5, "P_5_8"},
      {"{\"Order\":[{\"line_id\":8,\"index\":2,\"prefix\":9}]}", 1, 8, "P_8_1"},
      {"{\"Order\":{\"line_id\":5,\"index\":7}}", 1, 5, "P_5_1"},
      {"[{\"line_id\":5,\"index\":7}]", 1, 5, "P_5_1"},
      {"\"Order\"", 1, 5, "P_5_1"},
      // Absent or null members read as 0 or the empty text.
      {"{\"Order\":[{\"index\":3}]}", 0, 0, "P_0_4"},
      {"{\"Order\":[{\"line_id\":5,\"index\":7,\"prefix\":null}]}", 0, 5, "P_5_8"},
      {"{\"Order\":null}", 0, 5, "P_5_1"},
      {"{}", 0, 5, "P_5_1"},
      // Empty or unparsable: passed over silently.
      {"", 0, 5, "P_5_1"},
      {"{\"Order\":[{\"line_id\":5,", 0, 5, "P_5_1"},
      {deep.c_str(), 0, 5, "P_5_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    TempDir dir;
    dir.Write("order_id/Order.file", c.text);
    CFilesManage files;
    COrderId ids(&files);
    ids.SetRoot(dir.path());
    ASSERT_NO_THROW(EXPECT_TRUE(ids.Init()));
    EXPECT_EQ(log.Count("ERROR, (COrderId::Init)"), c.errors) << log.Dump();
    EXPECT_STREQ(ids.GetOrderId("P", c.line), c.next_id);
  }
}

TEST_F(OrderIdTest, AnIdLongerThan127CharactersIsRefusedAndCountsNothing) {
  ASSERT_TRUE(ids_.Init());
  const std::string too_long(124, 'x');  // + "_5_1" = 128 characters
  EXPECT_STREQ(ids_.GetOrderId(too_long.c_str(), 5), "");
  EXPECT_TRUE(log_.Contains("ERROR, (COrderId::GetOrderId) order id too long, line_id:5"))
      << log_.Dump();
  EXPECT_EQ(FileText(), "");  // nothing queued

  // Neither the counter nor the prefix moved.
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_1");
  const std::string longest(123, 'y');  // + "_5_2" = 127 characters
  EXPECT_EQ(ids_.GetOrderId(longest.c_str(), 5), longest + "_5_2");
  EXPECT_EQ(FileText(), "{\"Order\":[{\"index\":2,\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
}

TEST_F(OrderIdTest, ALineWhoseCounterIsAtTheLimitIsRefused) {
  WriteOrderFile("{\"Order\":[{\"index\":2147483647,\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
  ASSERT_TRUE(ids_.Init());
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "");
  EXPECT_TRUE(log_.Contains("ERROR, (COrderId::GetOrderId) order id counter exhausted, line_id:5"))
      << log_.Dump();
  EXPECT_STREQ(ids_.GetOrderId("ORD", 6), "ORD_6_1");
}

// The server builds the generator with no arguments: it reads and, through
// the process-wide writer, writes ./order_id/Order.file.
TEST(OrderIdDefaults, PathIsRelativeToTheWorkingDirectoryAndRecordsGoToTheWriter) {
  LogCapture log;
  TempDir dir;
  char old_cwd[PATH_MAX];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    COrderId ids;
    ids.Init();
    EXPECT_TRUE(log.Contains("INFO, (COrderId::Init) can not found file:./order_id/Order.file "))
        << log.Dump();
    EXPECT_STREQ(ids.GetOrderId("ORD", 5), "ORD_5_1");
    CFilesManage::Instance()->StartThread();
    CFilesManage::Instance()->StopAndJoin();
  }
  COrderId restarted;
  restarted.Init();
  EXPECT_STREQ(restarted.GetOrderId("ORD", 5), "ORD_5_2");
  CFilesManage::Instance()->StartThread();
  CFilesManage::Instance()->StopAndJoin();
  std::string text;
  EXPECT_TRUE(ReadFile(dir.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, "{\"Order\":[{\"index\":2,\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
