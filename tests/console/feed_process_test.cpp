// The change feed through the console in the built server: subscribers see
// what other clients change, objects made and ended, and nothing once they
// have gone; one that never reads holds up nobody. One server with the
// sample line and the reference peers serves every case the program runs (a
// start takes about seven seconds; CTest runs each case in a program of its
// own), so each case makes objects of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace {

using std::chrono::milliseconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

// The key=value words of an `info` reply, as numbers.
unsigned long long Figure(const std::string& info, const std::string& key) {
  std::istringstream words(info);
  for (std::string word; words >> word;) {
    if (word.rfind(key + "=", 0) == 0) return std::stoull(word.substr(key.size() + 1));
  }
  return ~0ULL;
}

struct Workshop {
  TempDir peers_dir;
  ServerProcess peers;
  RunDir run{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server;
  int port = 0;
};

class FeedProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workshop_ = new Workshop();
    Workshop& w = *workshop_;
    int reg_port = 0;
    if (!testing_support::StartSamplePeers(&w.peers, w.peers_dir.path(), &reg_port)) return;
    testing_support::WriteSampleResources(w.run, EXAMPLES_DIR);
    const int port = testing_support::StartOnFreePort(&w.server, w.run, [reg_port](int free_port) {
      return testing_support::SampleIni(free_port, reg_port);
    });
    if (port <= 0) return;
    LineClient client;
    if (!client.Connect(port)) return;
    // Objects can be made once the manager's line is loaded.
    const bool open = testing_support::WaitFor(
        [&] { return client.Ask("info").find(" state=OPEN lines=1 ") != std::string::npos; },
        milliseconds(30000));
    if (open) w.port = port;
  }
  static void TearDownTestSuite() {
    delete workshop_;
    workshop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_GT(workshop_->port, 0) << workshop_->server.Output() << workshop_->peers.Output();
  }

  // A client connected to the server.
  std::unique_ptr<LineClient> Client() {
    auto client = std::make_unique<LineClient>();
    EXPECT_TRUE(client->Connect(workshop_->port));
    return client;
  }

  // What the feed hands the client on from now: the lines that arrive
  // before the answer to a ping, ping after ping until one brings none (the
  // server hands changes on a slice at a time, between requests).
  static std::vector<std::string> Drain(LineClient& client) {
    std::vector<std::string> lines;
    for (int round = 0; round < 100; ++round) {
      if (!client.Send("ping\r\n")) return {"<send failed>"};
      const size_t before = lines.size();
      for (std::string line; (line = client.ReadLine()) != "OK pong";) {
        if (line.empty()) return {"<no pong>"};
        lines.push_back(line);
      }
      if (lines.size() == before) return lines;
    }
    return {"<never quiet>"};
  }

  static Workshop* workshop_;
};

Workshop* FeedProcess::workshop_ = nullptr;

TEST_F(FeedProcess, ASubscriberSeesAnotherClientsChanges) {
  auto a = Client();
  auto b = Client();
  ASSERT_EQ(b->Ask("create machine_press.xml pa"), "OK");
  const struct {
    const char* request;
    const char* reply;
  } refusals[] = {
      {"sub nobody", "ERR sub no such object"},
      {"sub pa Power Torque", "ERR sub no such attribute Torque"},
      {"unsub pa", "ERR unsub not subscribed"},
      {"attrs nobody", "ERR attrs no such object"},
      {"list pa", "OK 1 pa Machine"},
      {"attrs pa",
       "OK 6 ID string=pa Name string=Hydraulic\\spress State int=0 Power int=75 "
       "Rate float=1.5 RunSeconds int64=0"},
  };
  for (const auto& r : refusals) EXPECT_EQ(a->Ask(r.request), r.reply) << r.request;

  // The reply comes first, then the values followed now.
  ASSERT_EQ(a->Ask("sub pa Power Name"), "OK");
  EXPECT_EQ(a->ReadLine(), "EVENT value pa Power 75");
  EXPECT_EQ(a->ReadLine(), "EVENT value pa Name Hydraulic press");

  ASSERT_EQ(b->Ask("seti pa Power 80"), "OK");
  EXPECT_EQ(a->ReadLine(), "EVENT value pa Power 80");
  // The same value again is no change; an attribute not followed is not
  // sent.
  ASSERT_EQ(b->Ask("seti pa Power 80"), "OK");
  ASSERT_EQ(b->Ask("seti pa State 3"), "OK");
  ASSERT_EQ(b->Ask("sets pa Name Big  press\\1"), "OK");
  EXPECT_EQ(a->ReadLine(), "EVENT value pa Name Big  press\\\\1");

  ASSERT_EQ(a->Ask("unsub pa"), "OK");
  ASSERT_EQ(b->Ask("seti pa Power 81"), "OK");
  EXPECT_EQ(Drain(*a), std::vector<std::string>{});
  EXPECT_EQ(a->Ask("unsub pa"), "ERR unsub not subscribed");
}

TEST_F(FeedProcess, FollowingTheLineSeesObjectsComeAndGo) {
  auto a = Client();
  auto b = Client();
  ASSERT_EQ(a->Ask("sub *"), "OK");
  Drain(*a);  // the objects there already
  ASSERT_EQ(b->Ask("create machine_lathe.xml lb"), "OK");
  EXPECT_EQ(Drain(*a),
            (std::vector<std::string>{"EVENT object lb Machine", "EVENT value lb ID lb",
                                      "EVENT value lb Name CNC lathe", "EVENT value lb State 0",
                                      "EVENT value lb Power 22", "EVENT value lb Rate 0.8",
                                      "EVENT value lb RunSeconds 0"}));
  ASSERT_EQ(b->Ask("setf lb Rate 3.75"), "OK");
  ASSERT_EQ(b->Ask("delete lb"), "OK");
  EXPECT_EQ(Drain(*a), (std::vector<std::string>{"EVENT value lb Rate 3.75", "EVENT gone lb"}));

  // Handed to the manager, an object ends for its followers too.
  ASSERT_EQ(b->Ask("create machine_lathe.xml ld"), "OK");
  ASSERT_EQ(Drain(*a).size(), 7u);
  ASSERT_EQ(b->Ask("save ld done"), "OK");
  EXPECT_EQ(Drain(*a), std::vector<std::string>{"EVENT gone ld"});

  ASSERT_EQ(a->Ask("unsub *"), "OK");
  ASSERT_EQ(b->Ask("create machine_lathe.xml lc"), "OK");
  EXPECT_EQ(Drain(*a), std::vector<std::string>{});
}

TEST_F(FeedProcess, ClosingEndsTheSubscriptions) {
  auto b = Client();
  ASSERT_EQ(b->Ask("create machine_press.xml pc"), "OK");
  {
    auto a = Client();
    ASSERT_EQ(a->Ask("sub pc Power"), "OK");
    ASSERT_EQ(a->ReadLine(), "EVENT value pc Power 75");
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return Figure(b->Ask("info"), "clients") == 1; }));
  const unsigned long long delivered = Figure(b->Ask("info"), "feed_delivered");
  // The next client takes the id the closed one had.
  auto c = Client();
  ASSERT_EQ(b->Ask("seti pc Power 76"), "OK");
  EXPECT_EQ(Drain(*c), std::vector<std::string>{});
  EXPECT_EQ(Figure(b->Ask("info"), "feed_delivered"), delivered);
}

// A subscriber that reads nothing is held to one pending value per
// attribute: the others' requests stay answered, and once it reads it
// catches up to the last value.
TEST_F(FeedProcess, ASubscriberThatNeverReadsHoldsUpNobody) {
  constexpr int kChanges = 10000;
  constexpr int kBatch = 100;
  auto b = Client();
  auto pinger = Client();
  ASSERT_EQ(b->Ask("create machine_press.xml pd"), "OK");
  auto silent = Client();
  // A small window, so the server's own output, not the kernel's buffers,
  // takes what it does not read.
  const int window = 4096;
  setsockopt(silent->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  ASSERT_EQ(silent->Ask("sub pd Name"), "OK");
  const std::string filler(1000, 'x');
  for (int i = 1; i <= kChanges; i += kBatch) {
    std::string batch;
    for (int j = i; j < i + kBatch; ++j) {
      batch += "sets pd Name " + filler + std::to_string(j) + "\r\n";
    }
    ASSERT_TRUE(b->Send(batch));
    std::string replies;
    ASSERT_TRUE(b->ReadLines(kBatch, &replies)) << i;
    ASSERT_EQ(pinger->Ask("ping"), "OK pong") << i;
  }
  const std::string info = pinger->Ask("info");
  EXPECT_GT(Figure(info, "feed_coalesced"), 0u) << info;

  // It reads at last: every line an event of its subscription, each value
  // newer than the one before, the last one the last value.
  ASSERT_EQ(silent->ReadLine(), "EVENT value pd Name Hydraulic press");
  const std::string prefix = "EVENT value pd Name " + filler;
  for (int events = 0, previous = 0;; ++events) {
    ASSERT_LE(events, kChanges);
    const std::string line = silent->ReadLine();
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 40);
    const int value = std::stoi(line.substr(prefix.size()));
    ASSERT_GT(value, previous);
    previous = value;
    if (value == kChanges) break;
  }
  EXPECT_EQ(Drain(*silent), std::vector<std::string>{});
}

}  // namespace
