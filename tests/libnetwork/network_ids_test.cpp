// Id allocation and the refusals of operations on ids or data that name
// nothing.
#include <functional>
#include <string>
#include <vector>

#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

using NetWorkIds = NetWorkTest;

// Runs the same sequence against listeners and connections. The loop is not dispatched in between,
// so ids are freed only by the explicit releases, not by a connect that completes or fails.
TEST_F(NetWorkIds, FreedListenerAndConnectionIdsComeBackLastInFirstOut) {
  const int first_listener = Listen();
  ASSERT_EQ(first_listener, 1);
  // The first listener stays open for the whole test because the connections made below need a
  // port to aim at. It also holds listener id 1.
  const uint32_t port = static_cast<uint32_t>(net_.GetServerPort(first_listener));
  struct Kind {
    const char* name;
    std::function<int()> make;
    std::function<bool(int)> release;
    int next_fresh;  // the id after those already handed out
  };
  // Listeners start at 2 because the first one already took id 1, while no connection exists yet,
  // so those start at 1.
  const std::vector<Kind> kinds = {
      {"listener", [&] { return Listen(); }, [&](int id) { return net_.StopServer(id); }, 2},
      {"connection", [&] { return ConnectTo(port); }, [&](int id) { return net_.Close(id); }, 1},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // For listeners a is 2: ids 2, 3 and 4 are made, 3 is released and comes back, and 5 follows
    // because the free list is empty again.
    const int a = kind.next_fresh;
    EXPECT_EQ(kind.make(), a);
    EXPECT_EQ(kind.make(), a + 1);
    EXPECT_EQ(kind.make(), a + 2);
    ASSERT_TRUE(kind.release(a + 1));
    EXPECT_EQ(kind.make(), a + 1);
    EXPECT_EQ(kind.make(), a + 3);
    // Two released: the later release is handed out first.
    ASSERT_TRUE(kind.release(a));
    // With a = 2 the releases are 2, then 4, so the next ids are 4, then 2. The one after is 6,
    // which shows that reusing an id does not use up a fresh one.
    ASSERT_TRUE(kind.release(a + 2));
    EXPECT_EQ(kind.make(), a + 2);
    EXPECT_EQ(kind.make(), a);
    EXPECT_EQ(kind.make(), a + 4);
  }
  // Connection id 2 is released once, as a + 1 with a = 1. Its status is still 1, connecting,
  // because no loop pass has run since it was made.
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::Close) force close connet! connector id:2 "
                              "status:1 "),
            1);
}

TEST_F(NetWorkIds, TimerIdsStartAtOneAndAreNeverReused) {
  EXPECT_EQ(net_.CreateTimer(1000, &Recorder::OnTimer, &rec_), 1);
  EXPECT_EQ(net_.CreateTimer(1000, &Recorder::OnTimer, &rec_), 2);
  // Deleting 2 before 1 would make 1 the next id if timers shared the last-in-first-out reuse
  // above; the 3 below rules that out.
  ASSERT_TRUE(net_.DeleteTimer(2));
  ASSERT_TRUE(net_.DeleteTimer(1));
  EXPECT_EQ(net_.CreateTimer(1000, &Recorder::OnTimer, &rec_), 3);

  // Three timers leave a container of 4 with slot 0 unused. Ids 2 and 0 are therefore in range but
  // null, while 4 is the first index past the end.
  EXPECT_FALSE(net_.DeleteTimer(2));
  EXPECT_FALSE(net_.DeleteTimer(0));
  EXPECT_FALSE(net_.DeleteTimer(4));
  EXPECT_FALSE(net_.DeleteTimer(-1));
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::DeleteTimer) timer hander is null! id:2 "), 1);
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::DeleteTimer) timer hander is null! id:0 "), 1);
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::DeleteTimer) timer id error! id:4 container:4 "),
            1);
  // The id is logged as an unsigned 64-bit number, so -1 appears as 2^64 - 1 and is refused by the
  // range test.
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::DeleteTimer) timer id error! "
                              "id:18446744073709551615 container:4 "),
            1);
}

// Each refused call gives its failure result and exactly one log line, and
// touches no table: the sizes in later lines stay 1.
TEST_F(NetWorkIds, RefusedCallsGiveTheirResultAndOneLine) {
  struct Case {
    const char* call;
    std::function<long long()> run;
    // Wide enough for each return type used here: a refused bool call gives 0, and the descriptor,
    // port and id calls give -1.
    long long result;
    const char* line;
  };
  const char* x = "x";
  // The lambdas only run in the loop below, after the log is cleared. They share one engine, so a
  // case that created a record would change the container sizes expected by later cases.
  const std::vector<Case> cases = {
      // Bad data is reported before the id is looked at.
      {"SendData(1, null, 5)", [&] { return net_.SendData(1, nullptr, 5); }, 0,
       "DEBUG, (CNetWork::SendData) data error, len:5 "},
      {"SendData(999, x, 0)", [&] { return net_.SendData(999, x, 0); }, 0,
       "DEBUG, (CNetWork::SendData) data error, len:0 "},
      {"SendData(-1, x, 1, x, 0)", [&] { return net_.SendData(-1, x, 1, x, 0); }, 0,
       "DEBUG, (CNetWork::SendData) data error, len1:1 len2:0 "},
      {"SendData(-1, x, 1, null, 2)", [&] { return net_.SendData(-1, x, 1, nullptr, 2); }, 0,
       "DEBUG, (CNetWork::SendData) data error, len1:1 len2:2 "},
      {"SendData(0, x, 1, x, 1, null, 3)", [&] { return net_.SendData(0, x, 1, x, 1, nullptr, 3); },
       0, "DEBUG, (CNetWork::SendData) data error, len1:1 len2:1 len3:3 "},
      // Ids: 0 is in range but null; negatives fail the range test.
      {"SendData(0, x, 1)", [&] { return net_.SendData(0, x, 1); }, 0,
       "DEBUG, (CNetWork::SendData) connect is null! connector id:0 "},
      {"SendData(-2, x, 1, x, 1)", [&] { return net_.SendData(-2, x, 1, x, 1); }, 0,
       "DEBUG, (CNetWork::SendData) connector id error! connector id:18446744073709551614 "
       "container:1 "},
      {"SendData(5, x, 1, x, 1, x, 1)", [&] { return net_.SendData(5, x, 1, x, 1, x, 1); }, 0,
       "DEBUG, (CNetWork::SendData) connector id error! connector id:5 container:1 "},
      {"Close(0)", [&] { return net_.Close(0); }, 0,
       "ERROR, (CNetWork::Close) connect is null! connector id:0 "},
      {"Close(-1)", [&] { return net_.Close(-1); }, 0,
       "ERROR, (CNetWork::Close) connector id error! connector id:18446744073709551615 "
       "container:1 "},
      {"Shutdown(1)", [&] { return net_.Shutdown(1); }, 0,
       "ERROR, (CNetWork::Shutdown) connector id error! connector id:1 container:1 "},
      {"DisconnectServer(-1)", [&] { return net_.DisconnectServer(-1); }, 0,
       "DEBUG, (CNetWork::DisconnectServer) id error! id:-1 "},
      {"GetConnectorStatus(0)", [&] { return net_.GetConnectorStatus(0); }, 0,
       "DEBUG, (CNetWork::GetConnectorStatus) connector is null! id:0 "},
      {"GetConnectorSock(3)", [&] { return net_.GetConnectorSock(3); }, -1,
       "DEBUG, (CNetWork::GetConnectorSock) id error! id:3 "},
      {"GetServerSock(0)", [&] { return net_.GetServerSock(0); }, -1,
       "DEBUG, (CNetWork::GetServerSock) listener is null! id:0 "},
      {"GetServerPort(-7)", [&] { return net_.GetServerPort(-7); }, -1,
       "DEBUG, (CNetWork::GetServerPort) id error! id:-7 "},
      {"StopServer(2)", [&] { return net_.StopServer(2); }, 0,
       "DEBUG, (CNetWork::StopServer) id error! id:2 "},
      {"StartServer(null)",
       [&] { return net_.StartServer(nullptr, 0, nullptr, nullptr, nullptr, nullptr); }, -1,
       "ERROR, (CNetWork::StartServer) addr is null! "},
      {"ConnectServer(null)",
       [&] { return net_.ConnectServer(nullptr, 1, nullptr, nullptr, nullptr, nullptr); }, -1,
       "ERROR, (CNetWork::ConnectServer) addr is null! "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Without this the count below would include lines from earlier cases.
    log_.Clear();
    EXPECT_EQ(c.run(), c.result);
    // This must be an ASSERT, since the next check indexes the first line and would read past the
    // end of an empty log.
    ASSERT_EQ(log_.lines().size(), 1u) << log_.Dump();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and whatever follows the expected text is ignored.
    EXPECT_EQ(log_.lines()[0].rfind(c.line, 0), 0u) << log_.lines()[0];
  }
}

}  // namespace
}  // namespace net_test
