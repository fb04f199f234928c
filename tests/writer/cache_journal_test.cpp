// The cache journal and the writer around it: records journalled before
// their files, a torn tail ignored, the files written from the journal at
// the next start, and snapshots and removals never refused.
#include "server/writer/cache_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "server/writer/file_record.h"
#include "server/writer/files_manage.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;

std::string CachePayload(int line_id, const std::string& name, const std::string& text) {
  std::string payload(kCacheHeaderBytes, '\0');
  std::memcpy(&payload[0], &line_id, 4);
  std::memcpy(&payload[4], name.data(), name.size());
  if (!text.empty()) payload.append(text.c_str(), text.size() + 1);
  return payload;
}

std::vector<std::string> Segments(const TempDir& dir) {
  std::vector<std::string> found;
  const std::string path = dir.File("cache_obj/journal");
  if (DIR* listing = opendir(path.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') found.push_back(path + "/" + entry->d_name);
    }
    closedir(listing);
  }
  return found;
}

void Append(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

class CacheJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.File("log").c_str(), 0755);
    ::mkdir(dir_.File("cache_obj").c_str(), 0755);
  }
  // A journal of these records in the run directory, as a writer killed
  // before its file pass leaves it.
  void Journal(const std::vector<std::pair<int, std::string>>& records) {
    CCacheJournal journal;
    journal.SetRoot(dir_.path());
    for (const auto& [type, payload] : records) journal.Add(type, payload.data(), payload.size());
    std::string path, reason;
    ASSERT_TRUE(journal.WriteOut(&path, &reason)) << reason;
    ASSERT_TRUE(journal.Sync(&reason)) << reason;
  }

  TempDir dir_;
};

TEST_F(CacheJournalTest, RecordsComeBackInOrderUpToATornTail) {
  Journal({{kFileTypeCacheWrite, CachePayload(1, "a", "{\"v\":1}")},
           {kFileTypeCacheWrite, CachePayload(1, "a", "{\"v\":2}")},
           {kFileTypeCacheRemove, CachePayload(1, "b", "")}});
  const std::vector<std::string> segments = Segments(dir_);
  ASSERT_EQ(segments.size(), 1u);
  // A record cut short by a kill: its head promises more than is there.
  Append(segments[0], std::string("\x40\x00\x00\x00\x01\x02\x03\x04partial", 15));

  CCacheJournal journal;
  journal.SetRoot(dir_.path());
  std::vector<std::string> seen;
  const CCacheJournal::ReplayResult result =
      journal.Replay([&](int type, const char* payload, uint64_t length) {
        seen.push_back(
            std::to_string(type) + " " + std::string(payload + 4) + " " +
            std::string(payload + kCacheHeaderBytes,
                        length > static_cast<uint64_t>(kCacheHeaderBytes)
                            ? strnlen(payload + kCacheHeaderBytes, length - kCacheHeaderBytes)
                            : 0));
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"100 a {\"v\":1}", "100 a {\"v\":2}", "101 b "}));
  EXPECT_EQ(result.records, 3u);
  EXPECT_EQ(result.torn, segments);
}

TEST_F(CacheJournalTest, ARecordThatFailsItsCrcEndsTheSegment) {
  Journal({{kFileTypeCacheWrite, CachePayload(1, "a", "{\"v\":1}")},
           {kFileTypeCacheWrite, CachePayload(1, "c", "{\"v\":3}")}});
  const std::string segment = Segments(dir_).at(0);
  std::string bytes;
  ASSERT_TRUE(ReadFile(segment, &bytes));
  bytes[bytes.size() - 3] ^= 0x20;  // a flipped bit in the second record's text
  testing_support::WriteFile(segment, bytes);
  CCacheJournal journal;
  journal.SetRoot(dir_.path());
  int records = 0;
  const auto result = journal.Replay([&](int, const char*, uint64_t) { ++records; });
  EXPECT_EQ(records, 1);
  EXPECT_EQ(result.torn.size(), 1u);
}

// The start writes what the journal holds over the older files, ignores
// the torn tail with a WARN line, and cuts the journal once the files are
// durable.
TEST_F(CacheJournalTest, TheStartWritesTheJournalIntoTheFiles) {
  testing_support::LogCapture log;
  dir_.Write("cache_obj/1/a", "{\"v\":0}\n");
  dir_.Write("cache_obj/1/b", "{\"v\":0}\n");
  Journal({{kFileTypeCacheWrite, CachePayload(1, "a", "{\"v\":2}\n")},
           {kFileTypeCacheRemove, CachePayload(1, "b", "")},
           {kFileTypeCacheWrite, CachePayload(4, "n", "{\"new\":1}\n")}});
  const std::string segment = Segments(dir_).at(0);
  Append(segment, std::string("\x05\x00", 2));

  CFilesManage files;
  files.SetRoot(dir_.path());
  files.SetName("workshop");
  files.StartThread();
  files.StopAndJoin();
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.File("cache_obj/1/a"), &text));
  EXPECT_EQ(text, "{\"v\":2}\n");
  EXPECT_FALSE(FileExists(dir_.File("cache_obj/1/b")));
  ASSERT_TRUE(ReadFile(dir_.File("cache_obj/4/n"), &text));
  EXPECT_EQ(text, "{\"new\":1}\n");
  EXPECT_TRUE(Segments(dir_).empty());
  EXPECT_TRUE(log.Contains(
      "WARN, (CFilesManage::Recover) cache journal tail ignored (torn or damaged), file:" +
      segment))
      << log.Dump();
}

// With the queue past its limit log lines are refused and counted, but a
// snapshot or a removal never is: the writer reports itself behind instead.
TEST_F(CacheJournalTest, SnapshotsAndRemovalsAreNeverRefused) {
  CFilesManage files;
  files.SetRoot(dir_.path());
  files.SetName("workshop");
  files.SetByteLimit(1000);
  const std::string line(2000, 'x');
  EXPECT_TRUE(files.PushMsg(kFileKindLog, kFileTypeLog, line.c_str(), 2001));
  EXPECT_TRUE(files.Behind());
  EXPECT_FALSE(files.PushMsg(kFileKindLog, kFileTypeLog, line.c_str(), 2001));
  EXPECT_EQ(files.DroppedRecords(), 1u);
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "o" + std::to_string(i);
    const std::string write = CachePayload(2, name, "{\"i\":" + std::to_string(i) + "}\n");
    const std::string remove = CachePayload(2, name, "");
    ASSERT_TRUE(files.PushMsg(kFileKindCacheObject, kFileTypeCacheWrite, write.data(),
                              static_cast<int>(write.size())));
    if (i % 2 == 0) {
      ASSERT_TRUE(files.PushMsg(kFileKindCacheObject, kFileTypeCacheRemove, remove.data(),
                                static_cast<int>(remove.size())));
    }
  }
  EXPECT_EQ(files.DroppedRecords(), 1u);
  EXPECT_EQ(files.AcceptedRecords(), 1500u);
  EXPECT_EQ(files.DurableRecords(), 0u);
  files.StartThread();
  files.StopAndJoin();
  EXPECT_FALSE(files.Behind());
  EXPECT_EQ(files.DurableRecords(), 1500u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(FileExists(dir_.File("cache_obj/2/o" + std::to_string(i))), i % 2 == 1) << i;
  }
  EXPECT_TRUE(Segments(dir_).empty());
}

// Records are durable (journalled and synced) within the sync interval,
// long before their files are written.
TEST_F(CacheJournalTest, RecordsAreDurableOnceTheJournalIsSynced) {
  CFilesManage files;
  files.SetRoot(dir_.path());
  files.SetName("workshop");
  files.StartThread();
  const std::string write = CachePayload(3, "d", "{\"d\":1}\n");
  ASSERT_TRUE(files.PushMsg(kFileKindCacheObject, kFileTypeCacheWrite, write.data(),
                            static_cast<int>(write.size())));
  files.RequestSync();
  EXPECT_TRUE(testing_support::WaitFor([&] { return files.DurableRecords() == 1; },
                                       std::chrono::milliseconds(5000)));
  files.StopAndJoin();
  EXPECT_TRUE(FileExists(dir_.File("cache_obj/3/d")));
}

std::atomic<int64_t> g_frozen_ms{10000};
int64_t FrozenClock() { return g_frozen_ms.load(); }

// A tick's batch is synced once it is all in the journal, not at the next
// interval: with the writer's clock standing still no interval ever comes,
// and the one sync that follows the mark covers the whole batch (it never
// runs before the batch is in). A second later, with nothing new, no sync.
TEST_F(CacheJournalTest, ATicksBatchIsSyncedOnceItIsInTheJournal) {
  g_frozen_ms = 10000;
  CFilesManage files;
  files.SetRoot(dir_.path());
  files.SetName("workshop");
  files.SetClock(FrozenClock);
  files.StartThread();
  auto push = [&](const std::string& name, int value) {
    const std::string write = CachePayload(3, name, "{\"v\":" + std::to_string(value) + "}\n");
    ASSERT_TRUE(files.PushMsg(kFileKindCacheObject, kFileTypeCacheWrite, write.data(),
                              static_cast<int>(write.size())));
  };
  // The first record is synced at once: no sync has been made yet.
  push("first", 1);
  ASSERT_TRUE(testing_support::WaitFor([&] { return files.DurableRecords() == 1; },
                                       std::chrono::milliseconds(5000)));
  const uint64_t syncs = files.JournalSyncs();
  // Within the interval a record waits (a create between ticks, say).
  push("between", 1);
  EXPECT_FALSE(testing_support::WaitFor([&] { return files.DurableRecords() == 2; },
                                        std::chrono::milliseconds(300)));
  // The tick's batch, marked while the writer is still taking it in.
  for (int i = 0; i < 1000; ++i) push("o" + std::to_string(i), i);
  files.SyncWhenWritten();
  EXPECT_TRUE(testing_support::WaitFor([&] { return files.DurableRecords() == 1002; },
                                       std::chrono::milliseconds(5000)));
  EXPECT_EQ(files.JournalSyncs(), syncs + 1);
  // The next interval finds nothing to sync: no second sync in the second.
  g_frozen_ms += CFilesManage::kSyncIntervalMs;
  files.SyncWhenWritten();
  EXPECT_FALSE(testing_support::WaitFor([&] { return files.JournalSyncs() != syncs + 1; },
                                        std::chrono::milliseconds(300)));
  files.StopAndJoin();
  EXPECT_EQ(files.DurableRecords(), 1002u);
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.File("cache_obj/3/o999"), &text));
  EXPECT_NE(text.find("{\"v\":999}"), std::string::npos) << text;
}

}  // namespace
