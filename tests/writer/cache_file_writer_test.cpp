#include "server/writer/cache_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "server/writer/files_manage.h"
#include "server/writer/write_reporter.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::TempDir;

// A cache record's payload: the line id, the 64-byte name field as given
// (bytes after a NUL included), then `text`.
std::string Payload(int line_id, const std::string& field, const std::string& text) {
  std::string payload(kCacheHeaderBytes, '\0');
  std::memcpy(&payload[0], &line_id, 4);
  std::memcpy(&payload[4], field.data(), std::min<size_t>(field.size(), kCacheNameField));
  return payload + text;
}

// Records of one batch are coalesced by this key, so two records share it
// exactly when they are about the same file.
TEST(CacheFileWriter, FileKeyIsTheSameExactlyForOneFile) {
  const std::string full(kCacheNameField, 'n');  // fills the field: no NUL
  const struct {
    const char* what;
    std::string a;
    std::string b;
    int type_b;
    bool same;
  } cases[] = {
      {"snapshot and removal", Payload(1, "a", "{}"), Payload(1, "a", ""), kFileTypeCacheRemove,
       true},
      {"another line", Payload(1, "a", "{}"), Payload(2, "a", "{}"), kFileTypeCacheWrite, false},
      {"another name", Payload(1, "a", "{}"), Payload(1, "ab", "{}"), kFileTypeCacheWrite, false},
      {"bytes after the NUL", Payload(1, std::string("a\0x", 3), "{}"),
       Payload(1, std::string("a\0y", 3), "{}"), kFileTypeCacheWrite, true},
      {"a full field, other texts", Payload(1, full, "{\"x\":1}"), Payload(1, full, "{\"x\":2}"),
       kFileTypeCacheWrite, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = CCacheFileWriter::FileKey(kFileTypeCacheWrite, c.a.data(), c.a.size());
    const std::string b = CCacheFileWriter::FileKey(c.type_b, c.b.data(), c.b.size());
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a == b, c.same);
  }
}

// A payload too short for its head, or a type the writer does not know,
// touches no file and is never coalesced with another record.
TEST(CacheFileWriter, RecordsOfNoFileTouchNothing) {
  TempDir dir;
  ::mkdir(dir.File("cache_obj").c_str(), 0755);
  CWriteReporter report(CFilesManage::kErrorIntervalMs);
  CCacheFileWriter cache(&report);
  cache.SetRoot(dir.path());
  const std::string whole = Payload(7, "a", std::string("{}\n") + '\0');
  const struct {
    const char* what;
    int type;
    size_t length;
  } cases[] = {
      {"short snapshot", kFileTypeCacheWrite, kCacheHeaderBytes - 1},
      {"short removal", kFileTypeCacheRemove, 4},
      {"unknown type", 103, whole.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CCacheFileWriter::FileKey(c.type, whole.data(), c.length), "");
    cache.Perform(c.type, whole.data(), c.length);
    EXPECT_FALSE(FileExists(dir.File("cache_obj/7")));
  }
  cache.Perform(kFileTypeCacheWrite, whole.data(), whole.size());
  EXPECT_TRUE(FileExists(dir.File("cache_obj/7/a")));
}

}  // namespace
