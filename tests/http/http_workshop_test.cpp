// The HTTP front in a whole server in this process, with the fake peers of
// the links' tests: the test drives the ticks, so two lines load at once.
// Every loaded line is shown and followed, an object is looked up on the
// line loaded last unless the request names one, and a server that goes
// with streams and connections open frees them all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "server/core/operate_core.h"
#include "server/front/http/http_front.h"
#include "server/lines/line_table.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "tests/http/http_client.h"
#include "tests/links/linked_server.h"

namespace {

using links_test::LinkedServer;
using links_test::ServerSetup;

ServerSetup WithHttp(int port) {
  ServerSetup setup;
  setup.extra_ini = "[http]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n";
  return setup;
}

// What `fd` has to read, without waiting; `closed` once it ended.
void Drain(int fd, std::string* into, bool* closed) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      *closed = true;
      return;
    }
    into->append(buffer, static_cast<size_t>(n));
  }
}

class HttpWorkshop : public ::testing::Test {
 protected:
  // Pumps the server until `connection` received `text`.
  bool Await(http_testing::Connection& connection, std::string* got, const std::string& text) {
    bool closed = false;
    return s_->Pump([&] {
      Drain(connection.fd(), got, &closed);
      return got->find(text) != std::string::npos;
    });
  }

  // GET `target`: the status line's code and the body.
  std::string Get(const std::string& target, int* status) {
    http_testing::Connection c;
    std::string got;
    *status = 0;
    if (!c.Connect(http_port_) ||
        !c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
      return "";
    }
    bool closed = false;
    s_->Pump([&] {
      Drain(c.fd(), &got, &closed);
      return closed;
    });
    *status = std::atoi(got.c_str() + got.find(' ') + 1);
    const size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
  }

  CObject* Find(int line_id, const char* name) {
    const CLine* line = s_->server().line_table().lines().at(line_id).line;
    return line->GetOwnFactory()->FindObj(name);
  }

  int http_port_ = testing_support::FreeLoopbackPort();
  std::unique_ptr<LinkedServer> s_{new LinkedServer(WithHttp(http_port_))};
};

TEST_F(HttpWorkshop, EveryLoadedLineIsShownAndFollowed) {
  ASSERT_TRUE(s_->started()) << s_->log().Dump();
  ASSERT_EQ(s_->server().http_front().port(), http_port_);
  s_->dir().Write("cache_obj/1/a1",
                  "{\"ENGINE_CONFIG\":\"machine.xml\",\"ID\":\"a1\",\"Label\":\"cached\","
                  "\"Power\":7,\"Rate\":1.5,\"Serial\":12345678901}\n");
  s_->dir().Write("cache_obj/2/b1", "{\"ENGINE_CONFIG\":\"machine.xml\",\"ID\":\"b1\"}\n");
  http_testing::Connection stream;
  std::string events;
  ASSERT_TRUE(stream.Connect(http_port_));
  ASSERT_TRUE(stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(Await(stream, &events, "\r\n\r\n"));

  ASSERT_TRUE(s_->BringUpManager());
  ASSERT_TRUE(s_->LoadLines({{1, "line1.xml"}, {2, "line2.xml"}}));
  ASSERT_TRUE(Await(stream, &events, "event: state\ndata: {\"state\":\"OPEN\"}\n\n")) << events;

  int status = 0;
  EXPECT_EQ(Get("/api/lines", &status),
            "{\"lines\":[{\"id\":1,\"objects\":1},{\"id\":2,\"objects\":1}]}\n");
  EXPECT_EQ(Get("/api/objects?line=1", &status),
            "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"a1\"}],\"offset\":0,"
            "\"total\":1}\n");
  EXPECT_EQ(Get("/api/objects?line=2", &status),
            "{\"line\":2,\"objects\":[{\"class\":\"Machine\",\"name\":\"b1\"}],\"offset\":0,"
            "\"total\":1}\n");
  // Without a line: the one loaded last, which the module works on.
  EXPECT_NE(Get("/api/objects/b1", &status).find("\"line\":2,\"name\":\"b1\""), std::string::npos);
  EXPECT_EQ(status, 200);
  Get("/api/objects/a1", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(Get("/api/objects/a1?line=1", &status),
            "{\"attrs\":[{\"name\":\"ID\",\"type\":\"string\",\"value\":\"a1\"},"
            "{\"name\":\"Power\",\"type\":\"int\",\"value\":7},"
            "{\"name\":\"Rate\",\"type\":\"float\",\"value\":1.5},"
            "{\"name\":\"Label\",\"type\":\"string\",\"value\":\"cached\"},"
            "{\"name\":\"Serial\",\"type\":\"int64\",\"value\":12345678901}],"
            "\"class\":\"Machine\",\"line\":1,\"name\":\"a1\"}\n");

  // A change on either line reaches the stream, the module's line or not.
  ASSERT_TRUE(Find(1, "a1")->SetInt("Power", 8));
  ASSERT_TRUE(s_->server().core()->SetInt("b1", "Power", 9));
  EXPECT_TRUE(Await(stream, &events,
                    "event: value\ndata: {\"attr\":\"Power\",\"line\":1,\"object\":\"a1\","
                    "\"type\":\"int\",\"value\":8}\n\n"))
      << events;
  EXPECT_TRUE(Await(stream, &events,
                    "event: value\ndata: {\"attr\":\"Power\",\"line\":2,\"object\":\"b1\","
                    "\"type\":\"int\",\"value\":9}\n\n"))
      << events;
}

TEST_F(HttpWorkshop, AServerThatGoesClosesItsStreamsAndConnections) {
  ASSERT_TRUE(s_->started()) << s_->log().Dump();
  http_testing::Connection stream;
  http_testing::Connection idle;
  http_testing::Connection half;
  std::string got;
  ASSERT_TRUE(stream.Connect(http_port_));
  ASSERT_TRUE(stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(Await(stream, &got, "\r\n\r\n"));
  ASSERT_TRUE(idle.Connect(http_port_));
  ASSERT_TRUE(half.Connect(http_port_));
  ASSERT_TRUE(half.Send("GET /api/sta"));
  s_->Settle();
  s_.reset();
  for (http_testing::Connection* c : {&stream, &idle, &half}) {
    EXPECT_TRUE(c->ClosedWithin(http_testing::Ms(2000)));
  }
}

}  // namespace
