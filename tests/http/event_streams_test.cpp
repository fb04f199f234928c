// The event streams over a real HTTP server on a loopback port, in this
// process, with small limits: a reader that stops reading is held back once
// its unsent output passes the first and closed past the second; one that
// reads gets every event in order.
#include "server/front/http/event_streams.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "interface/attr_types.h"
#include "server/feed/change_feed.h"
#include "server/front/http/http_connections.h"
#include "server/front/http/http_reply.h"
#include "tests/http/http_client.h"
#include "tools/unique_handle.h"

namespace {

using http_testing::Ms;

constexpr size_t kReady = 1024;
constexpr size_t kMax = 8192;

class EventStreamsTest : public ::testing::Test, public IHttpConnectionEvents {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base_ != nullptr && http_ != nullptr);
    ASSERT_TRUE(feed_.Start(base_.get()));
    ASSERT_TRUE(connections_.Start(base_.get(), http_.get(), TimeoutSeconds()));
    ASSERT_TRUE(streams_.Start(base_.get(), TimeoutSeconds()));
    evhttp_set_gencb(http_.get(), &EventStreamsTest::OnRequest, this);
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_.get(), "127.0.0.1", 0);
    ASSERT_NE(bound, nullptr);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  void TearDown() override {
    http_.reset();
    streams_.Forget();
    connections_.Stop();
    feed_.Stop();
  }

  virtual int TimeoutSeconds() const { return 60; }

  static void OnRequest(evhttp_request* request, void* self) {
    auto* test = static_cast<EventStreamsTest*>(self);
    test->connections_.OnRequest(request);
    const uint64_t id = test->streams_.Open(request);
    if (id == 0) {
      http_reply::Text(request, 503, "too many event streams");
      return;
    }
    evhttp_connection* connection = evhttp_request_get_connection(request);
    test->connections_.SetStream(connection, id);
    if (test->send_buffer_ > 0) {
      const int fd = bufferevent_getfd(evhttp_connection_get_bufferevent(connection));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &test->send_buffer_, sizeof(test->send_buffer_));
    }
  }
  void OnConnectionClosed(evhttp_connection*, uint64_t stream_id) override {
    if (stream_id != 0) streams_.OnClosed(stream_id);
  }

  // Runs the loop until `done` holds, for at most `limit`.
  bool Pump(const std::function<bool()>& done, Ms limit = Ms(5000)) {
    return testing_support::WaitFor(
        [&] {
          event_base_loop(base_.get(), EVLOOP_NONBLOCK);
          return done();
        },
        limit);
  }

  bool OpenStream(http_testing::EventStream* stream, int receive_buffer) {
    const size_t before = streams_.open();
    if (!stream->Connect(port_, receive_buffer) ||
        !stream->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
        !Pump([&] { return streams_.open() == before + 1; })) {
      return false;
    }
    http_testing::Reply head;
    return PumpUntilReadable(*stream) && stream->Read(&head, true) && head.status == 200;
  }

  // Runs the loop until the client's socket has something to read.
  bool PumpUntilReadable(const http_testing::Connection& client) {
    return Pump([&] {
      pollfd p{client.fd(), POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    });
  }

  static FeedChange Text(const std::string& text) {
    return FeedChange{kFeedValue, 1, "press1", "Name", "", VTYPE_STRING, 0, 0, 0.0f, text.c_str()};
  }

  UniqueHandle<event_base, event_base_free> base_{event_base_new()};
  CChangeFeed feed_;
  CHttpConnections connections_{8, this};
  CEventStreams streams_{&feed_, {2, kReady, kMax}};
  UniqueHandle<evhttp, evhttp_free> http_{evhttp_new(base_.get())};
  int port_ = 0;
  // The server side's socket buffer, so little is enough to fill it.
  int send_buffer_ = 0;
};

TEST_F(EventStreamsTest, AStalledReaderIsHeldBackThenClosed) {
  http_testing::EventStream stalled;
  ASSERT_TRUE(OpenStream(&stalled, 2048));
  const std::string text(1000, 'x');
  bool held = false;
  size_t most = 0;
  for (int i = 0; i < 10000 && streams_.dropped() == 0; ++i) {
    if (!streams_.Ready(1)) {
      // The feed would keep this one's changes now; handed one anyway, the
      // stream's output grows on to its limit.
      held = true;
    }
    streams_.OnChange(1, Text(text));
    most = std::max(most, streams_.QueuedBytes());
    event_base_loop(base_.get(), EVLOOP_NONBLOCK);
  }
  EXPECT_TRUE(held);
  EXPECT_EQ(streams_.dropped(), 1u);
  EXPECT_EQ(streams_.open(), 0u);
  EXPECT_EQ(connections_.open(), 0u);
  EXPECT_LE(most, kMax);
  EXPECT_TRUE(stalled.ClosedWithin(Ms(5000)));
}

TEST_F(EventStreamsTest, AReaderThatReadsGetsEveryEventInOrder) {
  http_testing::EventStream reader;
  ASSERT_TRUE(OpenStream(&reader, 0));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(streams_.Ready(1)) << i;
    streams_.OnChange(1, Text("v" + std::to_string(i)));
    ASSERT_TRUE(PumpUntilReadable(reader)) << i;
    http_testing::Event e;
    ASSERT_TRUE(reader.Next(&e)) << i;
    EXPECT_EQ(e.name, "value");
    EXPECT_EQ(e.data,
              "{\"attr\":\"Name\",\"line\":1,\"object\":\"press1\",\"type\":\"string\","
              "\"value\":\"v" +
                  std::to_string(i) + "\"}");
  }
  EXPECT_EQ(streams_.dropped(), 0u);
}

TEST_F(EventStreamsTest, StatesAndPingsGoToEveryStream) {
  http_testing::EventStream a;
  http_testing::EventStream b;
  ASSERT_TRUE(OpenStream(&a, 0));
  ASSERT_TRUE(OpenStream(&b, 0));
  http_testing::EventStream third;
  ASSERT_TRUE(third.Connect(port_));
  ASSERT_TRUE(third.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  http_testing::Reply refused;
  ASSERT_TRUE(PumpUntilReadable(third));
  ASSERT_TRUE(third.Read(&refused));
  EXPECT_EQ(refused.status, 503);
  streams_.Tick(0, 250);  // learns the state
  streams_.Tick(2, 250);
  ASSERT_TRUE(PumpUntilReadable(a));
  ASSERT_TRUE(PumpUntilReadable(b));
  for (http_testing::EventStream* s : {&a, &b}) {
    EXPECT_TRUE(s->WaitFor("state", "{\"state\":\"OPEN\"}", Ms(2000)));
  }
  // A ping is a comment: the stream skips it and the next event follows.
  streams_.Tick(2, 15000);
  streams_.OnChange(1, Text("after"));
  ASSERT_TRUE(PumpUntilReadable(a));
  http_testing::Event e;
  ASSERT_TRUE(a.Next(&e));
  EXPECT_NE(e.data.find("\"value\":\"after\""), std::string::npos) << e.data;
  // A reader that leaves is noticed without a write.
  b.Close();
  EXPECT_TRUE(Pump([&] { return streams_.open() == 1; }));
}

class EventStreamsTimeoutTest : public EventStreamsTest {
 protected:
  int TimeoutSeconds() const override { return 1; }
};

// Output that makes no progress for the timeout ends the stream: libevent
// gives the unfinished reply up, and the stream frees it.
TEST_F(EventStreamsTimeoutTest, OutputStuckForTheTimeoutEndsTheStream) {
  send_buffer_ = 4096;
  http_testing::EventStream stalled;
  ASSERT_TRUE(OpenStream(&stalled, 2048));
  // Until the socket takes no more: what the loop could not write stays.
  const std::string text(1000, 'x');
  for (int i = 0; i < 10000; ++i) {
    streams_.OnChange(1, Text(text));
    const auto settled = std::chrono::steady_clock::now() + Ms(300);
    Pump([&] { return std::chrono::steady_clock::now() >= settled; });
    if (streams_.QueuedBytes() >= 2 * kReady) break;
  }
  ASSERT_FALSE(streams_.Ready(1));
  ASSERT_EQ(streams_.open(), 1u);
  EXPECT_TRUE(Pump([&] { return streams_.open() == 0; }, Ms(5000)));
  EXPECT_EQ(streams_.dropped(), 0u);
  EXPECT_EQ(connections_.open(), 0u);
}

}  // namespace
