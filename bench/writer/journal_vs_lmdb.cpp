// The cache journal's job done two ways, side by side in one run: the
// server's own append-only journal (one write per batch, one fdatasync a
// second) and LMDB (one write transaction per batch, the object's name as
// key, MDB_NOSYNC with one mdb_env_sync a second). Each gets the same
// stream of snapshots: `objects` objects of about 300 bytes, changed in
// turn, in batches of 1,000, for `seconds` seconds of simulated time (60,000
// changes a "second"). Prints the records a second each achieves, the bytes
// each wrote to the disk (from /proc/self/io) and their ratio.
//   journal_vs_lmdb <dir> [objects] [seconds]
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "server/writer/cache_journal.h"
#include "server/writer/file_record.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kPerSecond = 60000;

long long WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

std::string Snapshot(int object, int round) {
  char text[400];
  std::snprintf(text, sizeof(text),
                "{\"ENGINE_CONFIG\":\"machine_press.xml\",\"ENGINE_SCRIPT\":\"Machine\",\"ID\":"
                "\"c%d\",\"Name\":\"Hydraulic press number %d of the line\",\"Power\":%d,"
                "\"Rate\":%d.5,\"RunSeconds\":%d,\"State\":2,\"Note\":\"%0120d\"}\n",
                object, object, round, round, round * 7, round);
  return text;
}

std::string Payload(int object, const std::string& text) {
  std::string payload(kCacheHeaderBytes, '\0');
  const int32_t line = 1;
  std::memcpy(&payload[0], &line, 4);
  const std::string name = "c" + std::to_string(object);
  std::memcpy(&payload[4], name.data(), name.size());
  payload.append(text.c_str(), text.size() + 1);
  return payload;
}

struct Result {
  double seconds;
  long long bytes;
};

Result RunJournal(const std::string& dir, int objects, int total) {
  CCacheJournal journal;
  journal.SetRoot(dir);
  const long long before = WrittenBytes();
  const auto start = std::chrono::steady_clock::now();
  std::string path, reason;
  for (int i = 0; i < total; ++i) {
    const std::string payload = Payload(i % objects, Snapshot(i % objects, i / objects));
    journal.Add(kFileTypeCacheWrite, payload.data(), payload.size());
    if ((i + 1) % kBatch == 0) journal.WriteOut(&path, &reason);
    if ((i + 1) % kPerSecond == 0) journal.Sync(&reason);
  }
  journal.WriteOut(&path, &reason);
  journal.Sync(&reason);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, WrittenBytes() - before};
}

Result RunLmdb(const std::string& dir, int objects, int total) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, 4ull << 30);
  mkdir(dir.c_str(), 0755);
  if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) != 0) {
    std::fprintf(stderr, "mdb_env_open failed\n");
    std::exit(1);
  }
  MDB_dbi dbi;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_commit(txn);
  const long long before = WrittenBytes();
  const auto start = std::chrono::steady_clock::now();
  txn = nullptr;
  for (int i = 0; i < total; ++i) {
    if (txn == nullptr) mdb_txn_begin(env, nullptr, 0, &txn);
    const std::string name = "1/c" + std::to_string(i % objects);
    const std::string text = Snapshot(i % objects, i / objects);
    MDB_val key{name.size(), const_cast<char*>(name.data())};
    MDB_val value{text.size(), const_cast<char*>(text.data())};
    mdb_put(txn, dbi, &key, &value, 0);
    if ((i + 1) % kBatch == 0) {
      mdb_txn_commit(txn);
      txn = nullptr;
    }
    if ((i + 1) % kPerSecond == 0) mdb_env_sync(env, 1);
  }
  if (txn != nullptr) mdb_txn_commit(txn);
  mdb_env_sync(env, 1);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  mdb_env_close(env);
  return {s, WrittenBytes() - before};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: journal_vs_lmdb <dir> [objects] [seconds]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int objects = argc > 2 ? std::atoi(argv[2]) : 60000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int total = kPerSecond * seconds;
  mkdir((dir + "/journal").c_str(), 0755);
  mkdir((dir + "/journal/cache_obj").c_str(), 0755);
  const Result j = RunJournal(dir + "/journal", objects, total);
  const Result l = RunLmdb(dir + "/lmdb", objects, total);
  std::printf("| store | records/s | MiB written | bytes per record |\n|---|---|---|---|\n");
  std::printf("| own journal | %.0f | %.1f | %.0f |\n", total / j.seconds, j.bytes / 1048576.0,
              static_cast<double>(j.bytes) / total);
  std::printf("| LMDB | %.0f | %.1f | %.0f |\n", total / l.seconds, l.bytes / 1048576.0,
              static_cast<double>(l.bytes) / total);
  std::printf("journal/LMDB: %.2fx the records a second, %.2fx the bytes written\n",
              (total / j.seconds) / (total / l.seconds),
              static_cast<double>(j.bytes) / static_cast<double>(l.bytes));
  return 0;
}
