// The HTTP port in a whole local workshop: the built server with the
// console module, the sample resources and workshop-peers, so line 1 is
// loaded (on the sixth one-second tick) and the console makes and changes
// its objects. What the API shows, what the event stream sees, and that
// neither a stalled reader nor a crowd of streams slows the client port.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "tests/http/http_client.h"
#include "tests/support/server_process.h"

namespace {

using http_testing::EventStream;
using http_testing::Ms;
using http_testing::Reply;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

// The server's figures (see server/front/http/http_limits.h).
constexpr int kManyStreams = 1000;
constexpr long long kStreamReadyBytes = 64 * 1024;

// A cache file as a server before wrote it: old1, restored at the load.
constexpr const char* kOldLathe =
    "{\"ENGINE_CONFIG\":\"machine_lathe.xml\",\"ENGINE_SCRIPT\":\"Machine\","
    "\"ID\":\"old1\",\"Name\":\"Old lathe\",\"Power\":33,\"Rate\":4.25,"
    "\"RunSeconds\":12345678901,\"State\":2}\n";

Json::Value Parse(const Reply& reply) {
  Json::Value doc;
  EXPECT_TRUE(json_text::ParseObject(reply.body, &doc)) << reply.head << reply.body;
  EXPECT_EQ(http_testing::HeaderOf(reply, "Content-Type"), "application/json");
  return doc;
}

long long ResidentBytes(pid_t pid) {
  std::string statm;
  testing_support::ReadFile("/proc/" + std::to_string(pid) + "/statm", &statm);
  unsigned long long size = 0;
  unsigned long long resident = 0;
  std::sscanf(statm.c_str(), "%llu %llu", &size, &resident);
  return static_cast<long long>(resident) * sysconf(_SC_PAGESIZE);
}

class HttpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartSamplePeers(&peers_, peers_dir_.path(), &reg_port_))
        << peers_.Output();
    http_testing::PrepareRun(run_);
    run_.Write("cache_obj/1/old1", kOldLathe);
  }

  void Launch(const std::string& http = "timeout = 2\n") {
    port_ = http_testing::StartServer(&server_, run_, reg_port_, http, &http_port_);
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
  }

  void AwaitOpen() {
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return http_testing::Get(http_port_, "/healthz").status == 200; }, Ms(20000)))
        << server_.Output();
  }

  std::string Ask(const std::string& request) {
    if (!client_.Send(request + "\r\n")) return "<send failed>";
    return client_.ReadLine();
  }

  long long Metric(const std::string& name) {
    const Reply reply = http_testing::Get(http_port_, "/metrics");
    const size_t at = reply.body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(reply.body.c_str() + at + name.size() + 2);
  }

  // The sample line's three objects: listed, paged, found and shown.
  void ExpectTheObjects() {
    const struct {
      const char* target;
      const char* body;
    } listings[] = {
        {"/api/objects?line=1",
         "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"lathe1\"},{\"class\":"
         "\"Machine\",\"name\":\"old1\"},{\"class\":\"Machine\",\"name\":\"press1\"}],\"offset\":0,"
         "\"total\":3}\n"},
        {"/api/objects?line=1&offset=1&limit=1",
         "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"old1\"}],\"offset\":1,"
         "\"total\":3}\n"},
        {"/api/objects?line=1&prefix=pr",
         "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"press1\"}],\"offset\":0,"
         "\"total\":1}\n"},
        {"/api/objects?line=1&offset=5", "{\"line\":1,\"objects\":[],\"offset\":5,\"total\":3}\n"},
        {"/api/objects?line=1&limit=0", "{\"line\":1,\"objects\":[],\"offset\":0,\"total\":3}\n"},
        {"/api/objects?line=1&prefix=%6Fld&limit=99999",
         "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"old1\"}],\"offset\":0,"
         "\"total\":1}\n"},
    };
    for (const auto& l : listings) EXPECT_EQ(http_testing::Get(http_port_, l.target).body, l.body);
    EXPECT_EQ(http_testing::Get(http_port_, "/api/objects?line=2").status, 404);

    const std::string press =
        "{\"attrs\":[{\"name\":\"ID\",\"type\":\"string\",\"value\":\"press1\"},"
        "{\"name\":\"Name\",\"type\":\"string\",\"value\":\"Big \\ufffd press\"},"
        "{\"name\":\"State\",\"type\":\"int\",\"value\":0},"
        "{\"name\":\"Power\",\"type\":\"int\",\"value\":75},"
        "{\"name\":\"Rate\",\"type\":\"float\",\"value\":2.5},"
        "{\"name\":\"RunSeconds\",\"type\":\"int64\",\"value\":0}],"
        "\"class\":\"Machine\",\"line\":1,\"name\":\"press1\"}\n";
    EXPECT_EQ(http_testing::Get(http_port_, "/api/objects/press1").body, press);
    EXPECT_EQ(http_testing::Get(http_port_, "/api/objects/pre%73s1?line=1").body, press);
    const Json::Value old1 = Parse(http_testing::Get(http_port_, "/api/objects/old1"));
    EXPECT_EQ(old1["attrs"][5]["name"].asString(), "RunSeconds");
    EXPECT_TRUE(old1["attrs"][5]["value"].isInt64());
    EXPECT_EQ(old1["attrs"][5]["value"].asInt64(), 12345678901LL);
    EXPECT_EQ(old1["attrs"][4]["value"].asDouble(), 4.25);
    for (const char* missing : {"/api/objects/nobody", "/api/objects/press1?line=2"}) {
      EXPECT_EQ(http_testing::Get(http_port_, missing).status, 404) << missing;
    }
  }

  TempDir peers_dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  LineClient client_;
  int port_ = 0;
  int http_port_ = 0;
};

TEST_F(HttpPeers, TheApiShowsTheLineItsObjectsAndTheirValues) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  ASSERT_EQ(Ask("create machine_lathe.xml"), "OK");
  ASSERT_EQ(Ask("seti press1 Power 75"), "OK");
  ASSERT_EQ(Ask("setf press1 Rate 2.5"), "OK");
  ASSERT_EQ(Ask("sets press1 Name Big \xff press"), "OK");
  ASSERT_EQ(Ask("order ORD 1"), "OK ORD_1_1");

  EXPECT_EQ(http_testing::Get(http_port_, "/healthz").body, "OPEN\n");
  EXPECT_EQ(http_testing::Get(http_port_, "/readyz").body, "OPEN\n");
  const Json::Value state = Parse(http_testing::Get(http_port_, "/api/state"));
  EXPECT_EQ(state["state"].asString(), "OPEN");
  EXPECT_EQ(state["lines"].asInt(), 1);
  EXPECT_EQ(state["clients"].asInt(), 1);
  EXPECT_EQ(state["requests"].asInt(), 6);
  EXPECT_EQ(state["http_streams"].asInt(), 0);
  for (const char* key : {"uptime_ms", "timers", "bytes_in", "bytes_out", "writer_queued_bytes",
                          "writer_dropped", "feed_changes", "feed_delivered", "feed_coalesced"}) {
    EXPECT_TRUE(state[key].isIntegral()) << key;
  }
  EXPECT_EQ(http_testing::Get(http_port_, "/api/lines").body,
            "{\"lines\":[{\"id\":1,\"objects\":3}]}\n");

  ExpectTheObjects();

  const std::string metrics = http_testing::Get(http_port_, "/metrics").body;
  for (const char* sample :
       {"\nworkshop_state{state=\"OPEN\"} 1\n", "\nworkshop_line_objects{line=\"1\"} 3\n",
        "\nworkshop_lines 1\n", "\nworkshop_clients 1\n", "\nworkshop_order_ids_total 1\n",
        "\nworkshop_http_streams 0\n"}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
}

TEST_F(HttpPeers, MetricsPassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  const Reply reply = http_testing::Get(http_port_, "/metrics");
  EXPECT_EQ(http_testing::HeaderOf(reply, "Content-Type"), "text/plain; version=0.0.4");
  TempDir dir;
  dir.Write("metrics.txt", reply.body);
  const std::string log = dir.File("promtool.txt");
  const int status = std::system(
      ("promtool check metrics < '" + dir.File("metrics.txt") + "' > '" + log + "' 2>&1").c_str());
  std::string complaints;
  testing_support::ReadFile(log, &complaints);
  EXPECT_EQ(status, 0) << complaints << reply.body;
  EXPECT_EQ(complaints, "") << reply.body;
}

// A stream follows from the moment it opens: the state it sees change, each
// object made and ended, each value set; a quiet stream outlives the
// timeout (2 s here), which is for heads and stuck output only.
TEST_F(HttpPeers, AStreamSeesEveryChangeAsItsEvent) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  EventStream stream;
  int status = 0;
  ASSERT_TRUE(stream.Open(http_port_, &status));
  ASSERT_EQ(status, 200);
  // (old1, restored while the line loads, comes as an object first.)
  ASSERT_TRUE(stream.WaitFor("state", "{\"state\":\"OPEN\"}", Ms(20000))) << server_.Output();
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  http_testing::Event e;
  ASSERT_TRUE(stream.Next(&e));
  EXPECT_EQ(e.name, "object");
  EXPECT_EQ(e.data, "{\"class\":\"Machine\",\"line\":1,\"object\":\"press1\"}");
  ASSERT_TRUE(stream.Next(&e));
  EXPECT_EQ(e.name, "value");
  EXPECT_EQ(e.data,
            "{\"attr\":\"ID\",\"line\":1,\"object\":\"press1\",\"type\":\"string\","
            "\"value\":\"press1\"}");
  ASSERT_TRUE(stream.WaitFor("value", "\"attr\":\"RunSeconds\""));
  std::this_thread::sleep_for(Ms(3000));
  ASSERT_EQ(Ask("seti press1 Power 90"), "OK");
  ASSERT_TRUE(stream.Next(&e, Ms(2000)));
  EXPECT_EQ(e.name, "value");
  EXPECT_EQ(e.data,
            "{\"attr\":\"Power\",\"line\":1,\"object\":\"press1\",\"type\":\"int\",\"value\":90}");
  ASSERT_EQ(Ask("setf old1 Rate 0.5"), "OK");
  ASSERT_TRUE(stream.Next(&e));
  EXPECT_EQ(e.data,
            "{\"attr\":\"Rate\",\"line\":1,\"object\":\"old1\",\"type\":\"float\",\"value\":0.5}");
  ASSERT_EQ(Ask("delete press1"), "OK");
  ASSERT_TRUE(stream.Next(&e));
  EXPECT_EQ(e.name, "gone");
  EXPECT_EQ(e.data, "{\"line\":1,\"object\":\"press1\"}");
}

// A reader that stops reading holds its changes back in the feed (the
// latest value of each), so neither its output nor the server grows with
// the changes, and the clients are served as fast as ever. (The close past
// the hard limit is in event_streams_test: the feed asks a stream every 64
// changes whether it can take more, which keeps its output far below it.)
TEST_F(HttpPeers, AStalledReaderIsHeldBackAndTheClientsStayServed) {
  ASSERT_NO_FATAL_FAILURE(Launch("timeout = 60\n"));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  EventStream stalled;
  int status = 0;
  ASSERT_TRUE(stalled.Open(http_port_, &status, 4096));
  ASSERT_EQ(status, 200);
  const long long coalesced = Metric("workshop_feed_coalesced_total");
  const long long resident = ResidentBytes(server_.pid());

  // 20,000 changes, 500 to a send, each reply awaited.
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 0; batch < 40; ++batch) {
    std::string lines;
    for (int i = 0; i < 500; ++i) {
      lines += "seti press1 Power " + std::to_string(batch * 500 + i) + "\r\n";
    }
    ASSERT_TRUE(client_.Send(lines));
    std::string replies;
    ASSERT_TRUE(client_.ReadLines(500, &replies, Ms(10000))) << batch;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_GT(Metric("workshop_feed_coalesced_total"), coalesced);
  EXPECT_EQ(Metric("workshop_http_streams"), 1);
  EXPECT_LE(Metric("workshop_http_stream_queued_bytes"), kStreamReadyBytes + 4096);
#ifndef WORKSHOP_SANITIZED
  // (The sanitizers keep freed memory aside, so only a plain build can tell.)
  EXPECT_LT(ResidentBytes(server_.pid()) - resident, 16ll << 20);
#else
  (void)resident;
#endif

  // Once it reads again it gets what waited, ending with the last value.
  EXPECT_TRUE(stalled.WaitFor("value",
                              "\"attr\":\"Power\",\"line\":1,\"object\":\"press1\","
                              "\"type\":\"int\",\"value\":19999}",
                              Ms(20000)));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("geti press1 Power"), "OK 19999");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

// A thousand streams at once (the default limit holds them), each of which
// sees a change, while the client port answers as usual.
TEST_F(HttpPeers, AThousandStreamsEachSeeAChange) {
  // The test's own connections count against its descriptor limit too.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = kManyStreams + 256;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max << " is below " << wanted;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Launch("timeout = 60\n"));
  ASSERT_NO_FATAL_FAILURE(AwaitOpen());
  ASSERT_EQ(Ask("create machine_press.xml"), "OK");
  std::vector<std::unique_ptr<EventStream>> streams;
  int status = 0;
  for (int i = 0; i < kManyStreams; ++i) {
    streams.emplace_back(new EventStream());
    ASSERT_TRUE(streams.back()->Open(http_port_, &status)) << i << server_.Output();
    ASSERT_EQ(status, 200) << i;
  }
  EXPECT_EQ(Metric("workshop_http_streams"), kManyStreams);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("seti press1 Power 42"), "OK");
  EXPECT_EQ(Ask("geti press1 Power"), "OK 42");
  EXPECT_EQ(Ask("geti nobody Power"), "ERR geti no such object");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  int seen = 0;
  for (auto& stream : streams) {
    if (stream->WaitFor("value",
                        "\"attr\":\"Power\",\"line\":1,\"object\":\"press1\",\"type\":"
                        "\"int\",\"value\":42",
                        Ms(5000))) {
      ++seen;
    }
  }
  EXPECT_EQ(seen, kManyStreams);
}

}  // namespace
