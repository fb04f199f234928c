// Host names in the built server, looked up by a name server of the test's
// own (WORKSHOP_RESOLV_CONF points the server's resolver at it): the
// registration service and the module's connections are named, not
// numbered, and clients are served while a lookup waits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/support/fake_name_server.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FakeNameServer;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

class ResolverProcess : public ::testing::Test {
 protected:
  // Starts the server with its resolver on `names` and a client connected.
  void Start(const FakeNameServer& names) {
    ASSERT_TRUE(names.valid());
    run_.Write("resolv.conf", names.ResolvConf());
    // The child inherits it; each test runs in a process of its own.
    setenv("WORKSHOP_RESOLV_CONF", run_.File("resolv.conf").c_str(), 1);
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
    port_ = testing_support::StartOnFreePort(&server_, run_, [](int port) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
             "\n[registration service]\naddr = reg.workshop.test\nport = 7200\n"
             "[resource]\npath = res\n";
    });
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
    ASSERT_EQ(Ask("watch"), "OK");
  }

  std::string Ask(const std::string& request) {
    if (!client_.Send(request + "\r\n")) return "<send failed>";
    return client_.ReadLine();
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  LineClient client_;
  int port_ = 0;
};

// The name server never answers: every request is still answered at once,
// and the lookup ends as a failed connect.
TEST_F(ResolverProcess, ASilentNameServerNeverStallsTheClients) {
  FakeNameServer names(FakeNameServer::Mode::kSilent);
  ASSERT_NO_FATAL_FAILURE(Start(names));
  const std::string reply = Ask("connect manager.workshop.test 7201");
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  // The module's flag is not looked at: the outcome is the event itself.
  const std::string failed = "EVENT connect " + reply.substr(3) + " manager.workshop.test 7201 ";
  ASSERT_TRUE(testing_support::WaitFor([&] { return names.queries() >= 1; }));

  bool seen = false;
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 15; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(client_.Send("ping\r\n"));
    std::string line = client_.ReadLine();
    if (line.rfind(failed, 0) == 0) {
      seen = true;
      line = client_.ReadLine();
    }
    slowest = std::max(slowest, Clock::now() - asked);
    ASSERT_EQ(line, "OK pong");
    usleep(100 * 1000);
  }
  EXPECT_LT(slowest, std::chrono::milliseconds(500));
  if (!seen) {
    EXPECT_EQ(client_.ReadLine(std::chrono::milliseconds(5000)).rfind(failed, 0), 0u);
  }
}

// A name the name server knows connects the module to the address it gives.
TEST_F(ResolverProcess, AModuleConnectionToAHostName) {
  FakeNameServer names(FakeNameServer::Mode::kAnswer, {{"peer.workshop.test", "127.0.0.1"}});
  ASSERT_NO_FATAL_FAILURE(Start(names));
  int peer_port = 0;
  const int listener = testing_support::ListenLoopback(&peer_port);
  ASSERT_GE(listener, 0);
  const std::string reply = Ask("connect peer.workshop.test " + std::to_string(peer_port));
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  EXPECT_EQ(client_.ReadLine(), "EVENT connect " + reply.substr(3) + " peer.workshop.test " +
                                    std::to_string(peer_port) + " 1");
  close(listener);
}

}  // namespace
