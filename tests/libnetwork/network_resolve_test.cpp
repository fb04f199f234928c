// Outgoing connections to host names: looked up by the loop's resolver,
// pointed at a name server of the test's own, so no query leaves the
// machine and the loop never waits for an answer.
#include <event2/util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/libnetwork/net_fixture.h"
#include "tests/support/fake_name_server.h"

namespace net_test {
namespace {

using testing_support::FakeNameServer;

class NetWorkResolve : public NetWorkTest {
 protected:
  // Points the engine at `server`.
  void UseServer(const FakeNameServer& server) {
    ASSERT_TRUE(server.valid());
    dir_.Write("resolv.conf", server.ResolvConf());
    net_.SetResolvConf(dir_.File("resolv.conf"));
  }
  testing_support::TempDir dir_;
};

TEST_F(NetWorkResolve, AHostNameConnectsOnceTheNameServerAnswers) {
  FakeNameServer names(FakeNameServer::Mode::kAnswer, {{"manager.workshop.test", "127.0.0.1"}});
  ASSERT_NO_FATAL_FAILURE(UseServer(names));
  uint16_t port = 0;
  Socket server = PeerListen("127.0.0.1", &port);
  ASSERT_TRUE(server.valid());

  const int conn = ConnectTo(port, "manager.workshop.test");
  ASSERT_GT(conn, 0);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 1);
  EXPECT_TRUE(rec_.connects.empty());
  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); })) << log_.Dump();
  EXPECT_EQ(rec_.connects[0].result, 1);
  EXPECT_EQ(rec_.connects[0].addr, "manager.workshop.test");
  EXPECT_GE(names.queries(), 1);
  EXPECT_NE(net_.GetConnectorSock(conn), EVUTIL_INVALID_SOCKET);

  Socket peer = PeerAccept(server);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(net_.SendData(conn, "hello", 5));
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    ReadNow(peer, &got);
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "hello");
}

TEST_F(NetWorkResolve, AnUnknownNameIsAFailedConnectWithTheResolversText) {
  FakeNameServer names(FakeNameServer::Mode::kAnswer);
  ASSERT_NO_FATAL_FAILURE(UseServer(names));
  const int conn = ConnectTo(7201, "nowhere.workshop.test");
  ASSERT_GT(conn, 0);
  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); })) << log_.Dump();
  EXPECT_EQ(rec_.connects[0].result, 0);
  EXPECT_EQ(rec_.connects[0].conn_id, conn);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 0);
  EXPECT_EQ(LinesStartingWith(std::string("DEBUG, (NetWork::on_event) connect failed! ") +
                              evutil_gai_strerror(EVUTIL_EAI_NONAME) + " "),
            1)
      << log_.Dump();
}

// The name server reads and never answers: the loop goes on serving (a
// timer keeps its pace) until the lookup gives up as a failed connect.
TEST_F(NetWorkResolve, ASilentNameServerNeverStallsTheLoop) {
  FakeNameServer names(FakeNameServer::Mode::kSilent);
  ASSERT_NO_FATAL_FAILURE(UseServer(names));
  const int timer = net_.CreateTimer(10, &Recorder::OnTimer, &rec_);
  ASSERT_GT(timer, 0);
  const int conn = ConnectTo(7201, "manager.workshop.test");
  ASSERT_GT(conn, 0);
  ASSERT_TRUE(PumpUntil([&] { return names.queries() >= 1; }));

  // Pass by pass, never longer than a blink, while the lookup is pending.
  const auto start = std::chrono::steady_clock::now();
  auto longest = std::chrono::steady_clock::duration::zero();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const auto before = std::chrono::steady_clock::now();
        net_.Dispatch(false);
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        return !rec_.connects.empty();
      },
      std::chrono::milliseconds(10000)))
      << log_.Dump();
  EXPECT_LT(longest, std::chrono::milliseconds(500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_GT(rec_.ticks.size(), 20u);
  EXPECT_EQ(rec_.connects[0].result, 0);
  // libevent's resolver reports a lookup that timed out as a failure.
  EXPECT_EQ(LinesStartingWith(std::string("DEBUG, (NetWork::on_event) connect failed! ") +
                              evutil_gai_strerror(EVUTIL_EAI_FAIL) + " "),
            1)
      << log_.Dump();
}

// A connection closed or half-closed during its lookup: nothing is reported
// for it, then or when the answer would have come.
TEST_F(NetWorkResolve, ClosingDuringTheLookupReportsNothing) {
  FakeNameServer names(FakeNameServer::Mode::kSilent);
  ASSERT_NO_FATAL_FAILURE(UseServer(names));
  const int closed = ConnectTo(7201, "a.workshop.test");
  const int half = ConnectTo(7201, "b.workshop.test");
  ASSERT_TRUE(PumpUntil([&] { return names.queries() >= 2; }));
  EXPECT_TRUE(net_.Close(closed));
  EXPECT_TRUE(net_.Shutdown(half));
  EXPECT_EQ(LinesStartingWith("ERROR, (CNetWork::Shutdown) socket invalid!"), 0);
  EXPECT_TRUE(net_.Close(half));
  // Past the name server's one second: libevent lets go of a closed
  // connection's lookup only when the lookup ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    net_.Dispatch(true);
    usleep(1000);
  }
  EXPECT_TRUE(rec_.connects.empty());
  EXPECT_TRUE(rec_.closes.empty());
}

}  // namespace
}  // namespace net_test
