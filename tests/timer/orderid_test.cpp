/*
 * Checks that the order-id generator does not repeat an id for a line, whether it was stopped in
 * order or crashed. An id is prefix, line and counter, and the file holds a mark running ahead of
 * the counter, so the tests compare both the ids and the exact file text after a step. The fixture
 * sets the root but leaves Init to the test, which can put a file in place first. A second
 * generator on the same directory plays the restart. Further tests cover damaged files, failed
 * writes, and the limits on length and counter.
 */
#include "server/services/orderid.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;

// Whole files are compared as text, so member order and the lack of spaces matter. The prefix is
// not escaped.
std::string Entry(int index, int line, const std::string& prefix) {
  return "{\"index\":" + std::to_string(index) + ",\"line_id\":" + std::to_string(line) +
         ",\"prefix\":\"" + prefix + "\"}";
}
std::string File(const std::string& entries) { return "{\"Order\":[" + entries + "]}\n"; }

// An order-id generator rooted in a fresh temporary directory.
class OrderIdTest : public ::testing::Test {
 protected:
  OrderIdTest() { ids_.SetRoot(dir_.path()); }
  void WriteOrderFile(const std::string& text) { dir_.Write("order_id/Order.file", text); }
  // The file as it is on the disk now: the generator writes it itself.
  std::string FileText() {
    std::string text;
    ReadFile(dir_.File("order_id/Order.file"), &text);
    return text;
  }
  // What a restart after a crash would give next for the line.
  std::string NextAfterCrash(const char* prefix, int line) {
    // ids_ stays alive and unsaved, so this generator knows only what is on the disk. Drawing an
    // id also moves the mark in the file, which changes what the next call gives.
    COrderId restarted;
    restarted.SetRoot(dir_.path());
    if (!restarted.Init()) return "<refused>";
    return restarted.GetOrderId(prefix, line);
  }

  // Members are destroyed in reverse order, so the generator goes before its directory and the log
  // sink.
  LogCapture log_;
  TempDir dir_;
  COrderId ids_;
};

TEST_F(OrderIdTest, FreshStartRecordsAMarkAheadBeforeTheFirstId) {
  ASSERT_TRUE(ids_.Init());
  EXPECT_TRUE(log_.Contains("INFO, (COrderId::Init) can not found file:" + dir_.path() +
                            "/order_id/Order.file "))
      << log_.Dump();
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_1");
  EXPECT_EQ(FileText(), File(Entry(1000, 5, "ORD")));
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_2");
  EXPECT_EQ(FileText(), File(Entry(1000, 5, "ORD")));
  // A crash now skips the ids up to the mark; an orderly stop records the
  // exact counter.
  EXPECT_EQ(NextAfterCrash("ORD", 5), "ORD_5_1001");
  // The restart above moved the mark in the file to 2000. SaveFile writes the counter ids_ has in
  // memory, 2, over it.
  ASSERT_TRUE(ids_.SaveFile());
  EXPECT_EQ(FileText(), File(Entry(2, 5, "ORD")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("order_id/.marking")));
}

TEST_F(OrderIdTest, IdsNeverRepeatAcrossCrashesAndStops) {
  ASSERT_TRUE(ids_.Init());
  // The mark is inclusive: ids 1 to 1000 are covered by the first write, and 1001 is the first to
  // need a new one.
  for (int n = 1; n <= 1000; ++n) ASSERT_EQ(ids_.GetOrderId("P", 1), "P_1_" + std::to_string(n));
  EXPECT_EQ(FileText(), File(Entry(1000, 1, "P")));
  EXPECT_STREQ(ids_.GetOrderId("P", 1), "P_1_1001");
  EXPECT_EQ(FileText(), File(Entry(2000, 1, "P")));
  EXPECT_EQ(NextAfterCrash("P", 1), "P_1_2001");
  // The restart drew 2001, whose mark (3000) is on the disk now.
  EXPECT_EQ(NextAfterCrash("P", 1), "P_1_3001");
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
            File(Entry(1, 3, "LOT") + "," + Entry(1007, 5, "ORD") + "," + Entry(1040, 12, "NEW")));
  ASSERT_TRUE(ids_.SaveFile());
  EXPECT_EQ(FileText(),
            File(Entry(1, 3, "LOT") + "," + Entry(8, 5, "ORD") + "," + Entry(41, 12, "NEW")));
  EXPECT_EQ(log_.Count("ERROR"), 0) << log_.Dump();
}

TEST_F(OrderIdTest, AFileOfManyLinesLoadsInFull) {
  constexpr int kLines = 2000;
  std::string text;
  for (int line = 0; line < kLines; ++line) {
    if (line != 0) text += ",";
    text += Entry(line * 3, line, "P");
  }
  WriteOrderFile(File(text));
  ASSERT_TRUE(ids_.Init());
  EXPECT_STREQ(ids_.GetOrderId("P", 0), "P_0_1");
  // The last line was stored with 1999 * 3 = 5997, so its next id ends in 5998.
  EXPECT_STREQ(ids_.GetOrderId("P", kLines - 1), "P_1999_5998");
  const std::string saved = FileText();
  size_t entries = 0;
  // Drawing rewrote the file from memory, so counting one "line_id" for each entry shows that no
  // line was lost in loading.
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
  // The counter belongs to the line, not to the prefix: LOT continues after ORD with 2, while the
  // file keeps ORD.
  EXPECT_STREQ(ids_.GetOrderId("LOT", 5), "LOT_5_2");
  EXPECT_STREQ(ids_.GetOrderId("X", 2), "X_2_1");
  ASSERT_TRUE(ids_.SaveFile());
  EXPECT_EQ(FileText(),
            File(Entry(1, 2, "X") + "," + Entry(2, 5, "ORD") + "," + Entry(1, 9, "ORD")));
}

// A file that exists but is not what the generator writes refuses the start:
// counting again from 1 would give ids a second time.
TEST(OrderIdFile, UnexpectedContentRefusesTheStartAndNeverThrows) {
  struct Case {
    std::string text;
    std::string error;  // the one ERROR line, or "" when the file loads
    int line;           // the line drawn afterwards
    const char* next_id;
  };
  const std::string invalid = "ERROR, (COrderId::Init) order file is not valid, file:";
  const std::string entries = "ERROR, (COrderId::Init) order entries of unexpected type:";
  const Case cases[] = {
      {"{\"Order\":[3,\"x\",{\"line_id\":\"6\",\"index\":1},{\"line_id\":7,\"index\":1.5},"
       "{\"line_id\":8,\"index\":2,\"prefix\":9},{\"line_id\":9,\"index\":4294967296},"
       "{\"line_id\":true,\"index\":1},{\"line_id\":5,\"index\":7,\"prefix\":\"ORD\"}]}",
       entries + "7,file:", 0, nullptr},
      {"{\"Order\":[{\"line_id\":8,\"index\":-2}]}", entries + "1,file:", 0, nullptr},
      {"{\"Order\":{\"line_id\":5,\"index\":7}}",
       "ERROR, (COrderId::Init) order list is not an array, file:", 0, nullptr},
      {"[{\"line_id\":5,\"index\":7}]", invalid, 0, nullptr},
      {"\"Order\"", invalid, 0, nullptr},
      {"", invalid, 0, nullptr},
      {"{\"Order\":[{\"line_id\":5,", invalid, 0, nullptr},
      {"{\"Order\":" + std::string(5000, '['), invalid, 0, nullptr},
      // Absent or null members read as 0 or the empty text.
      {"{\"Order\":[{\"index\":3}]}", "", 0, "P_0_4"},
      {"{\"Order\":[{\"line_id\":5,\"index\":7,\"prefix\":null}]}", "", 5, "P_5_8"},
      {"{\"Order\":null}", "", 5, "P_5_1"},
      {"{}", "", 5, "P_5_1"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters so that the case with 5000 brackets does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    LogCapture log;
    TempDir dir;
    dir.Write("order_id/Order.file", c.text);
    COrderId ids;
    ids.SetRoot(dir.path());
    bool loaded = false;
    ASSERT_NO_THROW(loaded = ids.Init());
    if (!c.error.empty()) {
      EXPECT_FALSE(loaded);
      // One line is expected per refused file, not one per bad entry.
      EXPECT_EQ(log.Count("ERROR"), 1) << log.Dump();
      EXPECT_TRUE(log.Contains(c.error + dir.path() + "/order_id/Order.file")) << log.Dump();
    } else {
      EXPECT_TRUE(loaded);
      EXPECT_EQ(log.Count("ERROR"), 0) << log.Dump();
      EXPECT_STREQ(ids.GetOrderId("P", c.line), c.next_id);
    }
  }
}

TEST_F(OrderIdTest, AFileThatCannotBeReadRefusesTheStart) {
  ASSERT_EQ(mkdir(dir_.File("order_id").c_str(), 0755), 0);
  // A directory in the file's place exists but cannot be read as a file, even by root, whom
  // permission bits would not stop.
  ASSERT_EQ(mkdir(dir_.File("order_id/Order.file").c_str(), 0755), 0);
  EXPECT_FALSE(ids_.Init());
  EXPECT_TRUE(log_.Contains("ERROR, (COrderId::Init) order file can not be read, file:" +
                            dir_.path() + "/order_id/Order.file,reason:"))
      << log_.Dump();
}

// An id whose mark cannot be made durable is not given out.
TEST_F(OrderIdTest, NoIdLeavesWhileItsMarkCannotBeWritten) {
  ASSERT_TRUE(ids_.Init());
  // This works only because Init on a fresh root has not created the directory; a plain file now
  // blocks its path.
  dir_.Write("order_id", "a file where the directory should be");
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "");
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "");
  // Two refused draws give one ERROR line, so a lasting failure does not fill the log.
  EXPECT_EQ(log_.Count("ERROR, (COrderId::GetOrderId) order file not written, file:" + dir_.path() +
                       "/order_id/Order.file,reason:"),
            1)
      << log_.Dump();
  EXPECT_FALSE(ids_.SaveFile());

  std::remove(dir_.File("order_id").c_str());
  // The refused draws moved neither counter nor prefix: the line starts at 1 and is recorded under
  // LOT, not ORD.
  EXPECT_STREQ(ids_.GetOrderId("LOT", 5), "LOT_5_1");
  EXPECT_EQ(FileText(), File(Entry(1000, 5, "LOT")));
}

TEST_F(OrderIdTest, AnIdLongerThan127CharactersIsRefusedAndCountsNothing) {
  ASSERT_TRUE(ids_.Init());
  const std::string too_long(124, 'x');  // + "_5_1" = 128 characters
  EXPECT_STREQ(ids_.GetOrderId(too_long.c_str(), 5), "");
  EXPECT_TRUE(log_.Contains("ERROR, (COrderId::GetOrderId) order id too long, line_id:5"))
      << log_.Dump();
  EXPECT_EQ(FileText(), "");  // nothing written

  // Neither the counter nor the prefix moved.
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_1");
  // The limit is on the whole id, so a longer counter leaves less room for the prefix: with
  // counter 10 this one would come to 128 characters.
  const std::string longest(123, 'y');  // + "_5_2" = 127 characters
  EXPECT_EQ(ids_.GetOrderId(longest.c_str(), 5), longest + "_5_2");
  ASSERT_TRUE(ids_.SaveFile());
  EXPECT_EQ(FileText(), File(Entry(2, 5, "ORD")));
}

TEST_F(OrderIdTest, ALineWhoseCounterIsAtTheLimitIsRefused) {
  // One below the largest int, 2147483647: a single id is left, and a mark 1000 ahead would
  // overflow, so it stops at that largest value.
  WriteOrderFile(File(Entry(2147483646, 5, "ORD")));
  ASSERT_TRUE(ids_.Init());
  // The mark cannot run past the largest number.
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "ORD_5_2147483647");
  EXPECT_EQ(FileText(), File(Entry(2147483647, 5, "ORD")));
  EXPECT_STREQ(ids_.GetOrderId("ORD", 5), "");
  EXPECT_TRUE(log_.Contains("ERROR, (COrderId::GetOrderId) order id counter exhausted, line_id:5"))
      << log_.Dump();
  EXPECT_STREQ(ids_.GetOrderId("ORD", 6), "ORD_6_1");
}

// The server builds the generator with no arguments: it reads and writes
// ./order_id/Order.file.
TEST(OrderIdDefaults, PathIsRelativeToTheWorkingDirectory) {
  LogCapture log;
  TempDir dir;
  char old_cwd[PATH_MAX];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    // The scope ends the first generator before the restart. SaveFile left 1 in the file, so the
    // restart draws 2 and sets the mark to 1001.
    COrderId ids;
    EXPECT_TRUE(ids.Init());
    EXPECT_TRUE(log.Contains("INFO, (COrderId::Init) can not found file:./order_id/Order.file "))
        << log.Dump();
    EXPECT_STREQ(ids.GetOrderId("ORD", 5), "ORD_5_1");
    EXPECT_TRUE(ids.SaveFile());
  }
  COrderId restarted;
  EXPECT_TRUE(restarted.Init());
  EXPECT_STREQ(restarted.GetOrderId("ORD", 5), "ORD_5_2");
  std::string text;
  EXPECT_TRUE(ReadFile(dir.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, File(Entry(1001, 5, "ORD")));
  // The working directory belongs to the whole process, and this one is about to be removed. The
  // checks since the first chdir are EXPECTs, so a failed one still gets here.
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
