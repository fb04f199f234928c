// What the built server owes the disk, in a whole local workshop (the
// console module and the sample resources, workshop-peers as registration
// service and manager): the cache journal replayed at the start, a full disk
// retried until there is room, the stop waiting for the writer, the
// hand-over that the manager link could not take, values no file can hold,
// and an order file that is not a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/writer/cache_journal.h"
#include "server/writer/file_record.h"
#include "tests/support/server_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FileExists;
using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WaitFor;

struct Session {
  ServerProcess server;
  LineClient client;
  std::vector<std::string> restored;

  std::string Ask(const std::string& request) { return client.Ask(request, milliseconds(10000)); }
};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartSamplePeers(&peers_, peers_dir_.path(), &reg_port_))
        << peers_.Output();
    testing_support::WriteSampleResources(run_, EXAMPLES_DIR);
  }
  // Each session's server was killed when it went out of scope, before the
  // disk it wrote to goes.
  void TearDown() override {
    if (mounted_) umount2(run_.File("cache_obj").c_str(), MNT_DETACH);
  }

  void Launch(Session* s) {
    const int port = testing_support::StartSampleServer(&s->server, run_, reg_port_, main_keys_);
    ASSERT_GT(port, 0) << s->server.Output();
    ASSERT_TRUE(s->client.Connect(port));
  }

  void Boot(Session* s) {
    ASSERT_NO_FATAL_FAILURE(Launch(s));
    ASSERT_EQ(s->Ask("watch"), "OK");
    ASSERT_NO_FATAL_FAILURE(testing_support::AwaitLineOne(&s->client, &s->server, &s->restored));
    // What the module hears from here on is not the test's business.
    ASSERT_EQ(s->Ask("unwatch"), "OK");
  }

  // A small file system of its own under the run's cache directory; false
  // (the test skips) where none can be mounted.
  bool MountSmallCache() {
    const std::string dir = run_.File("cache_obj");
    mkdir(dir.c_str(), 0755);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    return mounted_;
  }
  // Fills the cache's file system to the last byte.
  void FillCache() {
    const int fd = open(run_.File("cache_obj/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }

  static std::string Figure(Session* s, const std::string& key) {
    return testing_support::InfoPairs(s->Ask("info"))[key];
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  std::string main_keys_;
  bool mounted_ = false;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
};

std::string Snapshot(const std::string& name, int power) {
  return "{\"ENGINE_CONFIG\":\"machine_press.xml\",\"ENGINE_SCRIPT\":\"Machine\",\"ID\":\"" + name +
         "\",\"Power\":" + std::to_string(power) + "}\n";
}

std::string CacheRecord(const std::string& name, const std::string& text) {
  std::string payload(kCacheHeaderBytes, '\0');
  const int32_t line_id = 1;
  std::memcpy(&payload[0], &line_id, 4);
  std::memcpy(&payload[4], name.data(), name.size());
  if (!text.empty()) payload.append(text.c_str(), text.size() + 1);
  return payload;
}

// A server killed before its files caught up leaves the newer records in
// the journal: the next start restores the files, then the journal over
// them, and ignores the record the kill cut short.
TEST_F(Durability, TheJournalIsReplayedOverTheFilesUpToItsTornTail) {
  run_.Write("cache_obj/1/press1", Snapshot("press1", 5));
  run_.Write("cache_obj/1/gone", Snapshot("gone", 6));
  {
    CCacheJournal journal;
    journal.SetRoot(run_.path());
    const std::string records[][2] = {
        {"press1", Snapshot("press1", 77)}, {"press9", Snapshot("press9", 9)}, {"gone", ""}};
    for (const auto& r : records) {
      const std::string payload = CacheRecord(r[0], r[1]);
      journal.Add(r[1].empty() ? kFileTypeCacheRemove : kFileTypeCacheWrite, payload.data(),
                  payload.size());
    }
    std::string path, reason;
    ASSERT_TRUE(journal.WriteOut(&path, &reason)) << reason;
    // The head of a record whose body never reached the disk.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x30\x00\x00\x00\x11\x22\x33\x44{\"EN", 12), 12);
    close(fd);
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  EXPECT_EQ(s.restored, (std::vector<std::string>{"press1", "press9"}));
  EXPECT_EQ(s.Ask("geti press1 Power"), "OK 77");
  EXPECT_EQ(s.Ask("geti press9 Power"), "OK 9");
  EXPECT_EQ(s.Ask("geti gone Power"), "ERR geti no such object");
  EXPECT_NE(s.server.Output().find("WARN, (CFilesManage::Recover) cache journal tail ignored"),
            std::string::npos)
      << s.server.Output();
  std::string text;
  ASSERT_TRUE(ReadFile(run_.File("cache_obj/1/press1"), &text));
  EXPECT_NE(text.find("\"Power\":77"), std::string::npos) << text;
  EXPECT_FALSE(FileExists(run_.File("cache_obj/1/gone")));
}

// A full disk: what was acknowledged waits in the writer, which tries again;
// the stop waits for it, reporting what is left each second, and once there
// is room everything is durable and comes back at the next start.
TEST_F(Durability, AFullDiskIsRetriedAndTheStopWaitsForIt) {
  if (!MountSmallCache()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  {
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_NO_FATAL_FAILURE(FillCache());
    for (int i = 1; i <= 10; ++i) {
      const std::string name = "p" + std::to_string(i);
      ASSERT_EQ(s.Ask("create machine_press.xml " + name), "OK");
      ASSERT_EQ(s.Ask("seti " + name + " Power 999"), "OK");
    }
    EXPECT_TRUE(WaitFor([&] { return Figure(&s, "writer_failures") != "0"; }, milliseconds(5000)));
    EXPECT_NE(Figure(&s, "journal_unwritten"), "0");
    s.server.Signal(SIGTERM);
    ASSERT_TRUE(s.server.WaitForOutput("waited_s:1")) << s.server.Output();
    EXPECT_NE(s.server.Output().find("INFO, (COrderlyStop::Stop) waiting for the file writer, "
                                     "records left:"),
              std::string::npos);
    ASSERT_EQ(std::remove(run_.File("cache_obj/filler").c_str()), 0);
    EXPECT_EQ(s.server.WaitExit(milliseconds(30000)), 1) << s.server.Output();
    const std::string out = s.server.Output();
    EXPECT_NE(out.find("INFO, (COrderlyStop::Stop) file writer durable, records:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  ASSERT_EQ(s.restored.size(), 10u) << s.server.Output();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(s.Ask("geti p" + std::to_string(i) + " Power"), "OK 999") << i;
  }
}

// The stop's wait has a limit, and a second signal cuts it short; either
// way the records left are counted in the log.
TEST_F(Durability, TheStopWaitEndsAtItsLimitOrAtASecondSignal) {
  if (!MountSmallCache()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  main_keys_ = "stop_wait_s = 1\n";
  for (bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal ? "second signal" : "limit");
    Session s;
    ASSERT_NO_FATAL_FAILURE(Boot(&s));
    ASSERT_NO_FATAL_FAILURE(FillCache());
    ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
    ASSERT_EQ(s.Ask("seti press1 Power 5"), "OK");
    EXPECT_TRUE(WaitFor([&] { return Figure(&s, "writer_failures") != "0"; }, milliseconds(5000)));
    s.server.Signal(SIGTERM);
    if (second_signal) {
      ASSERT_TRUE(s.server.WaitForOutput("waiting for the file writer")) << s.server.Output();
      s.server.Signal(SIGINT);
    }
    EXPECT_EQ(s.server.WaitExit(milliseconds(30000)), 1) << s.server.Output();
    const std::string line =
        second_signal ? "ERROR, (COrderlyStop::Stop) stop wait cut short by a second signal, "
                        "records left:"
                      : "ERROR, (COrderlyStop::Stop) stop wait limit reached, records left:";
    EXPECT_NE(s.server.Output().find(line), std::string::npos) << s.server.Output();
    ASSERT_EQ(std::remove(run_.File("cache_obj/filler").c_str()), 0);
  }
}

// A hand-over the manager link cannot take leaves the object where it was,
// in memory and on disk, and the reply says why; a value no cache file can
// hold is refused.
TEST_F(Durability, AHandOverWithTheManagerDownKeepsTheObject) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(Boot(&s));
  ASSERT_EQ(s.Ask("create machine_press.xml"), "OK");
  ASSERT_EQ(s.Ask("seti press1 Power 42"), "OK");
  for (const char* value : {"inf", "-inf", "nan"}) {
    EXPECT_EQ(s.Ask(std::string("setf press1 Rate ") + value), "ERR setf failed: value not finite");
  }
  EXPECT_EQ(s.Ask("getf press1 Rate"), "OK 1.5");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string text;
        return ReadFile(run_.File("cache_obj/1/press1"), &text) &&
               text.find("\"Power\":42") != std::string::npos;
      },
      milliseconds(10000)));
  peers_.Signal(SIGKILL);
  ASSERT_TRUE(s.server.WaitForOutput("(CWorkshop::on_close_reg) server close"))
      << s.server.Output();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(s.Ask("save press1 to line 2"),
            "ERR save failed: manager link did not take the hand-over, object kept");
  EXPECT_EQ(s.Ask("geti press1 Power"), "OK 42");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(FileExists(run_.File("cache_obj/1/press1")));
}

// An order file that is not a file fails the start at once, with its reason:
// a FIFO would block it for ever, and a link to nothing is no fresh start.
TEST(DurabilityOrderFile, AnOrderFileThatIsNotAFileFailsTheStart) {
  const struct {
    const char* what;
    const char* reason;
  } cases[] = {
      {"fifo", "a FIFO"}, {"dangling", "a symbolic link to nothing"}, {"device", "a device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir run(testing_support::BinDir() + "/event_logic.so");
    testing_support::WriteSampleResources(run, EXAMPLES_DIR);
    run.Write("workshop.ini", testing_support::SampleIni(testing_support::FreeLoopbackPort(), 1));
    mkdir(run.File("order_id").c_str(), 0755);
    const std::string path = run.File("order_id/Order.file");
    if (std::strcmp(c.what, "fifo") == 0) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (std::strcmp(c.what, "dangling") == 0) {
      ASSERT_EQ(symlink(run.File("order_id/missing").c_str(), path.c_str()), 0);
    }
    if (std::strcmp(c.what, "device") == 0) {
      ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    }
    ServerProcess server;
    ASSERT_TRUE(server.Start(run.exe(), run.path()));
    ASSERT_EQ(server.WaitExit(milliseconds(10000)), 2) << server.Output();
    EXPECT_NE(server.Output().find(std::string("ERROR, (COrderId::Init) order file is not a "
                                               "regular file, file:./order_id/Order.file,it is:") +
                                   c.reason),
              std::string::npos)
        << server.Output();
  }
}

}  // namespace
