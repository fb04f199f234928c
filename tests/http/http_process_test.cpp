// The HTTP port of the built server, without a line: its settings, the
// status of each malformed or refused request, the time-out, and the limits
// on connections and event streams. The registration service never
// answers, so the server stays "unknown".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using http_testing::Connection;
using http_testing::EventStream;
using http_testing::Ms;
using http_testing::Reply;
using testing_support::RunDir;
using testing_support::ServerProcess;

// Small limits, set in the INI, so reaching them is quick.
constexpr int kMaxConnections = 32;
constexpr int kMaxStreams = 8;

// Fixture giving each test a run directory and a server of its own. SetUp prepares the files only;
// a test picks its settings by calling Launch, or starts a server itself when the start is meant
// to fail.
class HttpProcess : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but TearDown still runs; refusing_ is then negative
  // and close() merely fails.
  void SetUp() override {
    // Kept open until TearDown, so the port the INI names for registration stays taken for the
    // length of the test.
    refusing_ = testing_support::BindLoopback(&reg_port_);
    ASSERT_GE(refusing_, 0);
    http_testing::PrepareRun(run_);
  }
  void TearDown() override { close(refusing_); }

  // The ASSERT in here leaves this helper only, not the test that called it, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop before using ports that were never set.
  void Launch(const std::string& http) {
    port_ = http_testing::StartServer(&server_, run_, reg_port_, http, &http_port_);
    ASSERT_GT(port_, 0) << server_.Output();
  }

  // The value of a sample of /metrics, or -1.
  long long Metric(const std::string& name) {
    const Reply reply = http_testing::Get(http_port_, "/metrics");
    // The newline and the space pin the whole name at the start of a line, so "# HELP" and "#
    // TYPE" lines and longer names sharing the prefix do not match. A sample with labels is not
    // found either, as "{" follows its name.
    const size_t at = reply.body.find("\n" + name + " ");
    // The 2 skips the newline and the space: "workshop_http_streams" has 21 characters, so its
    // number starts at at + 23. atoll stops at the end of that line.
    return at == std::string::npos ? -1 : std::atoll(reply.body.c_str() + at + name.size() + 2);
  }

  // Declared before server_ and so destroyed after it: the directory outlives the object of the
  // process started in it.
  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int refusing_ = -1;
  int reg_port_ = 0;
  int port_ = 0;
  int http_port_ = 0;
};

// An empty body means StartServer writes no [http] port, so the single listening socket is the
// client port. The log is searched too, as it would name an HTTP port.
TEST_F(HttpProcess, WithoutAnHttpPortOnlyTheClientPortListens) {
  ASSERT_NO_FATAL_FAILURE(Launch(""));
  EXPECT_EQ(http_testing::ListeningSockets(server_.pid()), 1);
  EXPECT_EQ(server_.Output().find("http listening"), std::string::npos) << server_.Output();
}

TEST_F(HttpProcess, TheHttpPortListensBesideTheClientPort) {
  ASSERT_NO_FATAL_FAILURE(Launch("addr = 127.0.0.1\n"));
  EXPECT_EQ(http_testing::ListeningSockets(server_.pid()), 2);
  EXPECT_NE(server_.Output().find("http listening on 127.0.0.1:" + std::to_string(http_port_)),
            std::string::npos)
      << server_.Output();
}

// Each case writes its own INI instead of calling Launch, which would put a valid port in front
// and expect the server to come up. Exit status 2 is shared by all the failures here, so the
// message is what tells that the intended setting was refused.
TEST_F(HttpProcess, BadSettingsFailTheStart) {
  const struct {
    const char* section;
    // Looked for anywhere in the output, so a case may give just a part of the message.
    const char* line;
  } cases[] = {
      {"port = 0\n", "port is not a number in 1..65535, key:[http] port, value:0"},
      {"port = 65536\n", "port is not a number in 1..65535, key:[http] port, value:65536"},
      {"port = http\n", "port is not a number in 1..65535, key:[http] port, value:http"},
      {"port =\n", "port is not a number in 1..65535, key:[http] port, value:"},
      {"port = 8080\ntimeout = 0\n", "timeout is not a number in 1..3600, key:[http] timeout"},
      {"port = 8080\ntimeout = 2s\n", "timeout is not a number in 1..3600, key:[http] timeout"},
      {"port = 8080\naddr = localhost\n", "http address is not a numeric address: localhost"},
      {"port = 8080\nmax_connections = 0\n",
       "max_connections is not a number in 1..1000000, key:[http] max_connections, value:0"},
      {"port = 8080\nmax_connections = many\n", "key:[http] max_connections, value:many"},
      {"port = 8080\nmax_streams = -1\n",
       "max_streams is not a number in 0..1000000, key:[http] max_streams, value:-1"},
      {"port = 8080\nmax_streams = 99999999999\n", "key:[http] max_streams, value:99999999999"},
  };
  for (const auto& c : cases) {
    // Overwrites the INI of the case before. The client port is picked afresh each time, so only
    // the [http] section is at fault.
    run_.Write("workshop.ini",
               testing_support::SampleIni(testing_support::FreeLoopbackPort(), reg_port_) +
                   "[http]\n" + c.section);
    ServerProcess server;
    ASSERT_TRUE(server.Start(run_.exe(), run_.path()));
    // Waiting for the exit first means the message has been written by the time the output is
    // searched.
    EXPECT_EQ(server.WaitExit(), 2) << c.section << server.Output();
    EXPECT_TRUE(server.Output().find(c.line) != std::string::npos) << c.section << server.Output();
  }
  // A port another socket listens on.
  int taken = 0;
  // Listens until the end of the test, so the port is still taken when the server tries it.
  testing_support::ScopedFd holder(testing_support::ListenLoopback(&taken));
  ASSERT_GE(holder.get(), 0);
  run_.Write("workshop.ini",
             testing_support::SampleIni(testing_support::FreeLoopbackPort(), reg_port_) +
                 "[http]\nport = " + std::to_string(taken) + "\n");
  ServerProcess server;
  ASSERT_TRUE(server.Start(run_.exe(), run_.path()));
  EXPECT_EQ(server.WaitExit(), 2) << server.Output();
  EXPECT_NE(server.Output().find("could not listen for http on 127.0.0.1:" + std::to_string(taken) +
                                 ", Address already in use"),
            std::string::npos)
      << server.Output();
}

TEST_F(HttpProcess, EachRefusedRequestGetsItsStatus) {
  ASSERT_NO_FATAL_FAILURE(Launch("timeout = 5\n"));
  // Ends after the Host header without the blank line, so a case either closes the head with
  // "\r\n" or adds headers of its own first.
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Two size limits show here: a 9000-byte header value or query gets 431 with the server's own
  // text, a 70000-byte value gets 400 with a body that is not compared.
  const struct {
    std::string request;
    int status;
    // Our own answers are one text line; libevent answers some itself.
    const char* body;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, nullptr},
      {"GET /healthz\r\n\r\n", 400, nullptr},
      {"GET /healthz HTTP/1.1\r\nno colon here\r\n\r\n", 400, nullptr},
      {"GET /nowhere" + host + "\r\n", 404, "no such path\n"},
      {"GET /api/state/" + host + "\r\n", 404, "no such path\n"},
      {"GET /index.html" + host + "\r\n", 404, "no such path\n"},
      {"POST /api/state" + host + "Content-Length: 0\r\n\r\n", 405,
       "only GET and HEAD are served\n"},
      {"DELETE /api/state" + host + "\r\n", 405, "only GET and HEAD are served\n"},
      {"BREW /api/state" + host + "\r\n", 405, "only GET and HEAD are served\n"},
      {"GET /api/state" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       "request head too large\n"},
      {"GET /api/state?" + std::string(9000, 'a') + host + "\r\n", 431, "request head too large\n"},
      {"GET /api/state" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 400, nullptr},
      {"GET /api/state" + host + "Content-Length: 5\r\n\r\nhello", 413, nullptr},
      {"GET /api/state" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413,
       nullptr},
      {"POST /api/state" + host + "Content-Length: 5\r\n\r\nhello", 413, nullptr},
      {"GET /api/objects" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=one" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=-1" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=1.0" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=99999999999" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects?line=1&offset=x" + host + "\r\n", 400, "bad parameter: offset\n"},
      {"GET /api/objects?line=1&limit=%31%" + host + "\r\n", 400, "bad query\n"},
      {"GET /api/objects?line=1&limit=1e3" + host + "\r\n", 400, "bad parameter: limit\n"},
      {"GET /api/objects?line=1" + host + "\r\n", 404, "no such line\n"},
      {"GET /api/objects/press1" + host + "\r\n", 404, "no such object\n"},
      {"GET /api/objects/press1?line=x" + host + "\r\n", 400, "bad parameter: line\n"},
      {"GET /api/objects/pr%zz" + host + "\r\n", 400, "bad object name\n"},
      {"GET /static/workshop.ini" + host + "\r\n", 404, "no such file\n"},
      {"GET /static/../workshop.ini" + host + "\r\n", 404, "no such file\n"},
      {"GET /static/%2e%2e/workshop.ini" + host + "\r\n", 404, "no such file\n"},
      {"GET /static/web/index.html" + host + "\r\n", 404, "no such file\n"},
      {"GET /static/.hidden" + host + "\r\n", 404, "no such file\n"},
      {"GET /static/" + host + "\r\n", 404, "no such file\n"},
      {"GET /healthz" + host + "\r\n", 503, "unknown\n"},
      {"GET /readyz" + host + "\r\n", 503, "unknown\n"},
  };
  // Puts a real file behind the "/static/.hidden" case, so it asks for something that is on the
  // disk.
  run_.Write("web/.hidden", "secret");
  for (const auto& c : cases) {
    // A new connection for each case, since many of these replies end with the server closing it.
    const Reply reply = http_testing::Exchange(http_port_, c.request);
    // Some requests run to thousands of bytes; 60 are enough to tell the cases apart in a failure
    // message.
    const std::string shown = c.request.substr(0, 60);
    EXPECT_EQ(reply.status, c.status) << shown << "\n" << reply.head;
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body) << shown;
      EXPECT_EQ(http_testing::HeaderOf(reply, "Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      // HTTP requires a 405 reply to list the methods that are allowed.
      EXPECT_EQ(http_testing::HeaderOf(reply, "Allow"), "GET, HEAD") << shown;
    }
    // What cannot be read on is closed, so no byte of it is taken for a
    // request.
    if (c.status == 413 || c.status == 431 || c.body == nullptr) {
      EXPECT_TRUE(reply.closed) << shown;
    }
  }
  // None of it disturbed the server.
  EXPECT_EQ(http_testing::Get(http_port_, "/api/lines").body, "{\"lines\":[]}\n");
}

TEST_F(HttpProcess, HeadGetsTheHeadAloneAndTheConnectionGoesOn) {
  // Not empty, so the section is written with its port, yet the body is only an INI comment and
  // every other setting keeps its default.
  ASSERT_NO_FATAL_FAILURE(Launch("# defaults\n"));
  Connection c;
  ASSERT_TRUE(c.Connect(http_port_));
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const char* target : {"/api/lines", "/", "/healthz", "/metrics"}) {
    // Both requests go out in one send on a connection shared by all four targets. If the HEAD
    // reply carried a body, its bytes would stand where the GET reply should begin and the second
    // read would go wrong.
    ASSERT_TRUE(c.Send(std::string("HEAD ") + target + host + "GET " + target + host));
    Reply head;
    Reply get;
    // The Content-Length of a HEAD reply counts a body that never comes, so the reader must be
    // told not to wait for it.
    ASSERT_TRUE(c.Read(&head, true)) << target;
    ASSERT_TRUE(c.Read(&get)) << target;
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(http_testing::HeaderOf(head, "Content-Length"), std::to_string(get.body.size()))
        << target;
    EXPECT_EQ(http_testing::HeaderOf(head, "Content-Type"),
              http_testing::HeaderOf(get, "Content-Type"));
  }
  Reply page = http_testing::Get(http_port_, "/");
  std::string file;
  ASSERT_TRUE(testing_support::ReadFile(testing_support::BinDir() + "/web/index.html", &file));
  EXPECT_EQ(page.body, file);
  EXPECT_EQ(http_testing::HeaderOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(http_testing::Get(http_port_, "/static/index.html").body, file);
}

// One byte a second would keep a connection open for good if each byte
// reset a timer: the head must arrive whole within the timeout.
TEST_F(HttpProcess, ASlowHeadIsCutOffByTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(Launch("timeout = 2\n"));
  Connection slow;
  ASSERT_TRUE(slow.Connect(http_port_));
  // 57 bytes, so at one byte a second the whole head would need about a minute against a timeout
  // of 2 seconds.
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!slow.Send(head.substr(i, 1))) break;
    // Doubles as the pause between bytes: while the server keeps the connection open, this waits
    // out its full second.
    closed = slow.ClosedWithin(Ms(1000));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // The lower bound rules out a close at once and leaves some slack, as the clock starts after the
  // connect. The upper bound lies far below the time the whole head would take.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LE(took, std::chrono::milliseconds(6000));
  // An idle connection goes the same way; a quick one is served.
  Connection idle;
  ASSERT_TRUE(idle.Connect(http_port_));
  // Sends nothing at all, so the timeout must run from the connect and not from a first byte.
  EXPECT_TRUE(idle.ClosedWithin(Ms(6000)));
  EXPECT_EQ(http_testing::Get(http_port_, "/healthz").body, "unknown\n");
}

TEST_F(HttpProcess, ConnectionsPastTheLimitAreAnswered503) {
  // The long timeout keeps the silent connections below from being closed, which would free places
  // while the limit is tested.
  ASSERT_NO_FATAL_FAILURE(
      Launch("timeout = 60\nmax_connections = " + std::to_string(kMaxConnections) + "\n"));
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < kMaxConnections; ++i) {
    // Held by pointer, so a growing vector moves pointers and never copies a Connection, whose
    // copy would share the same descriptor.
    open.emplace_back(new Connection());
    ASSERT_TRUE(open.back()->Connect(http_port_)) << i;
  }
  Connection extra;
  ASSERT_TRUE(extra.Connect(http_port_));
  Reply refused;
  // No request was sent: the refusal comes on connecting alone.
  ASSERT_TRUE(extra.Read(&refused));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  EXPECT_TRUE(refused.closed);
  // The ones inside are served; once one leaves, a newcomer is too.
  ASSERT_TRUE(open.front()->Send("GET /api/lines HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  Reply inside;
  ASSERT_TRUE(open.front()->Read(&inside));
  EXPECT_EQ(inside.status, 200);
  // Frees one place by destroying the last connection; the front one, just served, stays.
  open.pop_back();
  // Polled, because the server notices the close a little later and may refuse the first tries.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return http_testing::Get(http_port_, "/api/lines").status == 200; }, Ms(5000)));
  open.clear();
  // The one left is the connection that asks for /metrics.
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return Metric("workshop_http_connections") == 1; }, Ms(5000)));
  // At least 1 and not exactly 1, since the polling above may have been refused as well.
  EXPECT_GE(Metric("workshop_http_refused_total"), 1);
}

TEST_F(HttpProcess, EventStreamsPastTheLimitAreAnswered503) {
  ASSERT_NO_FATAL_FAILURE(
      Launch("timeout = 60\nmax_streams = " + std::to_string(kMaxStreams) + "\n"));
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    streams.emplace_back(new EventStream());
    int status = 0;
    ASSERT_TRUE(streams.back()->Open(http_port_, &status)) << i;
    ASSERT_EQ(status, 200) << i;
  }
  // The request for /metrics is an ordinary connection and takes no stream's place.
  EXPECT_EQ(Metric("workshop_http_streams"), kMaxStreams);
  EventStream extra;
  int status = 0;
  // Open succeeds once a reply's head is read, whatever its status, so the refusal shows in status
  // alone.
  ASSERT_TRUE(extra.Open(http_port_, &status));
  EXPECT_EQ(status, 503);
  // Readers that leave are noticed without a write to them.
  streams.clear();
  // Waiting for 0 makes sure the places are free before extra tries again.
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return Metric("workshop_http_streams") == 0; }, Ms(5000)));
  EXPECT_TRUE(extra.Open(http_port_, &status));
  EXPECT_EQ(status, 200);
}

}  // namespace
