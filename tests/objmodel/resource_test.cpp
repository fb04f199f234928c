/*
 * Writes XML files into a temporary directory, loads them through CResource and checks the
 * resulting ConfigRecord objects, their addresses and the log. LoadObjectConfig reads the file on
 * each call and returns the record of the last usable element, while GetObjectConfig looks up an
 * ID or file name and falls back to reading the file. Comparing record pointers tells a reused
 * record from a new one with equal contents. Records already handed out must stay unchanged when
 * their file changes later, and several tests hold on to old pointers to prove it.
 */
#include "server/objects/resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/objects/gbk_text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

class ResourceTest : public ::testing::Test {
 protected:
  ResourceTest() { resource_.SetResourcePath(dir_.path()); }

  // Declared before resource_, so the directory exists for as long as the object that was given
  // its path.
  TempDir dir_;
  CResource resource_;
  LogCapture log_;
};

// An element without a usable ID is dropped with an error. The extra warning about the file
// follows when its only element lacks the ID attribute, but not when that ID is empty, nor when
// another element gave a record.
TEST_F(ResourceTest, FilesGiveRecordsAndMessages) {
  // A missing file, malformed text, an empty file and too deep nesting share this one message.
  const std::string xml_error =
      std::string("ERROR, (CResource::LoadObjectConfig) ") + gbk::kXmlParseErrorComma;
  // The valid element in front shows that a file which fails to parse gives no record, even if a
  // usable element came first.
  std::string deep = "<r><Property ID=\"A\"/>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  struct Case {
    const char* label;
    const char* xml;      // nullptr: no file
    const char* want_id;  // nullptr: no record
    // Each of these must be counted exactly once for the load.
    std::vector<std::string> logs;
    // Must not occur at all; "ERROR" and "WARN" rule out whole log levels.
    std::vector<std::string> absent;
  } cases[] = {
      {"no ID attribute",
       "<root><Property class=\"Box\" Size=\"1\"/></root>",
       nullptr,
       {"ERROR, (CResource::LoadObjectConfig) erro id, path:" + dir_.File("c.xml") + " ",
        "WARN, (CResource::LoadObjectConfig) config can not found id, config:c.xml "},
       {}},
      {"empty ID",
       "<root><Property ID=\"\" class=\"Box\"/></root>",
       nullptr,
       {"erro id, path:" + dir_.File("c.xml") + " "},
       {"config can not found id"}},
      {"two elements give the last",
       "<root><Property ID=\"A\" class=\"Box\"/><Property ID=\"B\" class=\"Box\"/></root>",
       "B",
       {},
       {"ERROR", "WARN"}},
      {"a dropped element does not hide the others",
       "<root><Property ID=\"A\"/><Property class=\"Box\"/></root>",
       "A",
       {"erro id, path:"},
       {"config can not found id"}},
      {"names differing in case or length are not configuration elements",
       "<root><property ID=\"X\"/><Propertyx ID=\"Y\"/><Property ID=\"Z\"/></root>",
       "Z",
       {},
       {"ERROR", "WARN"}},
      {"BOM, declaration, comment and DOCTYPE are skipped",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE r><!-- c --><r><Property ID=\"Q\"/></r>",
       "Q",
       {},
       {"ERROR", "WARN"}},
      {"missing file", nullptr, nullptr, {xml_error + "c.xml "}, {"erro id"}},
      {"not well-formed", "<root><Property ID=\"A\"></root>", nullptr, {xml_error + "c.xml "}, {}},
      {"no element at all", "", nullptr, {xml_error + "c.xml "}, {}},
      {"nested too deeply for the parser", deep.c_str(), nullptr, {xml_error + "c.xml "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the "missing file" case would read the file left by the case before it.
    std::remove(dir_.File("c.xml").c_str());
    if (c.xml != nullptr) dir_.Write("c.xml", c.xml);
    log_.Clear();
    const ConfigRecord* record = resource_.LoadObjectConfig("c.xml");
    if (c.want_id == nullptr) {
      EXPECT_EQ(record, nullptr);
    } else {
      // Ends the test on a null record, because the next line dereferences it.
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->id, c.want_id);
    }
    for (const std::string& text : c.logs) EXPECT_EQ(log_.Count(text), 1) << text << log_.Dump();
    for (const std::string& text : c.absent) EXPECT_FALSE(log_.Contains(text)) << log_.Dump();
  }
}

// The class goes into class_name and is left out of the properties, whereas the ID is kept in both
// places.
TEST_F(ResourceTest, RecordKeepsEveryAttributeButClassInDocumentOrder) {
  dir_.Write("sub/box.xml",
             "<r><Property Size=\"3\" class=\"Box\" ID=\"b1\" Label=\"a &amp; b\"/>"
             "<Property ID=\"b2\"/></r>");
  const ConfigRecord* b2 = resource_.LoadObjectConfig("sub/box.xml");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->class_name, "");
  ASSERT_EQ(b2->properties.size(), 1u);

  // The load returned b2, the last element, so the first one has to be fetched by its ID.
  const ConfigRecord* b1 = resource_.GetObjectConfig("b1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->class_name, "Box");
  // Four attributes less "class" leaves three, in the order Size, ID, Label.
  ASSERT_EQ(b1->properties.size(), 3u);
  EXPECT_EQ(b1->properties[0].name, "Size");
  EXPECT_EQ(b1->properties[0].value, "3");
  EXPECT_EQ(b1->properties[1].name, "ID");
  EXPECT_EQ(b1->properties[1].value, "b1");
  EXPECT_EQ(b1->properties[2].name, "Label");
  EXPECT_EQ(b1->properties[2].value, "a & b");
}

// The two files differ in n, so the second load makes a new record and returns it, but the key "A"
// still leads to the first.
TEST_F(ResourceTest, RepeatedLoadsMakeNewRecordsButKeysKeepTheFirst) {
  dir_.Write("a.xml", "<r><Property ID=\"A\" class=\"Box\" n=\"1\"/></r>");
  const ConfigRecord* first = resource_.LoadObjectConfig("a.xml");
  dir_.Write("a.xml", "<r><Property ID=\"A\" class=\"Box\" n=\"2\"/></r>");
  const ConfigRecord* second = resource_.LoadObjectConfig("a.xml");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->properties.back().value, "2");
  EXPECT_EQ(resource_.GetObjectConfig("A"), first);
  // The older record keeps its value; it is not updated in place.
  EXPECT_EQ(first->properties.back().value, "1");
}

// Every create reads its file again: an unchanged text gives the records it
// gave before, so the store does not grow with the creates; a file that
// fails or holds no ID still logs as it did each time.
TEST_F(ResourceTest, RereadingAnUnchangedFileReusesItsRecords) {
  dir_.Write("a.xml", "<r><Property ID=\"A\" class=\"Box\" n=\"1\"/><Property ID=\"B\"/></r>");
  dir_.Write("none.xml", "<r><Property class=\"Box\"/></r>");
  const ConfigRecord* first = resource_.LoadObjectConfig("a.xml");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "B");
  const ConfigRecord* a = resource_.GetObjectConfig("A");
  // One second on the log's clock: the site's first lines, then one count.
  SetLogSuppressionClock([]() -> int64_t { return 7; });
  for (int i = 0; i < 1000; ++i) {
    // ASSERT stops at the first mismatch instead of reporting up to a thousand of them.
    ASSERT_EQ(resource_.LoadObjectConfig("a.xml"), first);
    ASSERT_EQ(resource_.LoadObjectConfig("none.xml"), nullptr);
  }
  // Moving on to the next second and flushing brings out the summary line for what was held back.
  SetLogSuppressionClock([]() -> int64_t { return 8; });
  FlushSuppressedLogLines();
  // Takes the fixed clock out again, so that it does not affect later logging.
  SetLogSuppressionClock(nullptr);
  EXPECT_EQ(resource_.GetObjectConfig("A"), a);
  // The lines written and the number in the summary must add up to the 1000 loads: with a limit of
  // 10, for example, 10 lines and a count of 990.
  EXPECT_EQ(
      log_.Count("WARN, (CResource::LoadObjectConfig) config can not found id, config:none.xml"),
      static_cast<int>(logging::kLinesPerSitePerSecond));
  EXPECT_EQ(log_.Count("WARN, (CResource::LoadObjectConfig) suppressed " +
                       std::to_string(1000 - logging::kLinesPerSitePerSecond) + " similar lines"),
            1);

  // The same bytes written anew are the same text; other bytes are not, and
  // the records objects may hold stay as they were.
  dir_.Write("a.xml", "<r><Property ID=\"A\" class=\"Box\" n=\"1\"/><Property ID=\"B\"/></r>");
  EXPECT_EQ(resource_.LoadObjectConfig("a.xml"), first);
  // Uses the ID "B" again with other content, so a match by ID alone would wrongly return the old
  // record.
  dir_.Write("a.xml", "<r><Property ID=\"B\" n=\"2\"/></r>");
  const ConfigRecord* changed = resource_.LoadObjectConfig("a.xml");
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->properties.back().value, "2");
  EXPECT_EQ(first->id, "B");
  EXPECT_EQ(a->properties.back().value, "1");
  // Reuse now goes by the latest text, not by the one loaded first.
  EXPECT_EQ(resource_.LoadObjectConfig("a.xml"), changed);
}

TEST_F(ResourceTest, CachedLookupByFileNameReadsTheFileOnce) {
  // A failed lookup is not remembered.
  EXPECT_EQ(resource_.GetObjectConfig("m.xml"), nullptr);
  dir_.Write("m.xml", "<r><Property ID=\"M\" class=\"Box\"/></r>");
  const ConfigRecord* record = resource_.GetObjectConfig("m.xml");
  ASSERT_NE(record, nullptr);
  // With the file gone, the next lookups can succeed only from memory.
  std::remove(dir_.File("m.xml").c_str());
  log_.Clear();
  EXPECT_EQ(resource_.GetObjectConfig("m.xml"), record);
  // The file name and the element's ID are both keys to the same record.
  EXPECT_EQ(resource_.GetObjectConfig("M"), record);
  // An attempt to read the deleted file would have logged an error.
  EXPECT_TRUE(log_.lines().empty()) << log_.Dump();
}

TEST_F(ResourceTest, NamesThatLeaveTheDirectoryOrOverflowThePathAreRefused) {
  dir_.Write("ok.xml", "<r><Property ID=\"K\"/></r>");
  // The name begins with two dots but is not a parent reference, so the check has to look at whole
  // path components.
  dir_.Write("sub/..x.xml", "<r><Property ID=\"D\"/></r>");
  EXPECT_NE(resource_.LoadObjectConfig("sub/..x.xml"), nullptr);
  // Covers ".." at the start, in the middle, at the end and alone, plus an absolute path.
  // "sub/../ok.xml" would lead to a file that exists, so it is the form of the name that is
  // refused.
  for (const char* name : {"../ok.xml", "sub/../ok.xml", "/etc/hosts", "sub/..", ".."}) {
    SCOPED_TRACE(name);
    log_.Clear();
    EXPECT_EQ(resource_.LoadObjectConfig(name), nullptr);
    EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
    EXPECT_EQ(log_.Count(std::string("ERROR, (CResource::LoadObjectConfig) ")), 1);
    EXPECT_EQ(log_.Count(std::string(name) + " "), 1) << log_.Dump();
  }

  // The full path may have 255 characters, not 256.
  const size_t room = CResource::kMaxConfigPath - dir_.path().size() - 1;
  const std::string fits(room, 'f');
  dir_.Write(fits, "<r><Property ID=\"F\"/></r>");
  EXPECT_NE(resource_.LoadObjectConfig(fits.c_str()), nullptr);
  const std::string too_long(room + 1, 'f');
  log_.Clear();
  EXPECT_EQ(resource_.LoadObjectConfig(too_long.c_str()), nullptr);
  EXPECT_EQ(log_.lines().size(), 1u);
  // No file of this name was written, so the message matters: it shows that the length was refused
  // before any attempt to read.
  EXPECT_EQ(log_.Count("ERROR, (CResource::LoadObjectConfig) config path too long, config:" +
                       too_long + " "),
            1)
      << log_.Dump();
}

}  // namespace
