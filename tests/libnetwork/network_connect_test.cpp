// Connections: outgoing connects, closes from either side, half-close and
// the delivery of incoming bytes.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

// Sizes the peer's receive buffer and the engine socket's send buffer alike:
// small, so that what the kernel holds does not blur the engine's own bound,
// or roomy, so that a backlog drains quickly.
void SetBuffers(const Socket& peer, int engine_sock, int bytes) {
  ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
  ASSERT_EQ(setsockopt(engine_sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)), 0);
}

using NetWorkConnect = NetWorkTest;

// Distinct bytes at every offset of a burst, so reordering shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST_F(NetWorkConnect, PeerCloseGivesOneCloseCallbackAfterTheRecordIsGone) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(AcceptPeer(&conn, &peer));

  const uint16_t peer_port = LocalPort(peer);
  peer.Reset();
  ASSERT_TRUE(PumpUntil([&] { return !rec_.closes.empty(); }));
  Pump(5);
  ASSERT_EQ(rec_.closes.size(), 1u);
  EXPECT_EQ(rec_.closes[0].conn_id, conn);
  EXPECT_EQ(rec_.closes[0].addr, "127.0.0.1");
  EXPECT_EQ(rec_.closes[0].port, peer_port);
  EXPECT_EQ(rec_.closes[0].status_inside, 0);
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::Close) force close connet! connector id:" +
                              std::to_string(conn) + " status:2 "),
            1);
}

TEST_F(NetWorkConnect, ConnectToAClosedPortFailsOnceAndFreesTheId) {
  uint16_t port = 0;
  Socket closed = PeerBindOnly("127.0.0.1", &port);
  ASSERT_TRUE(closed.valid());
  const int conn = ConnectTo(port);
  ASSERT_EQ(conn, 1);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 1);
  EXPECT_TRUE(rec_.connects.empty()) << "callback ran inside ConnectServer";

  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); }));
  Pump(5);
  ASSERT_EQ(rec_.connects.size(), 1u);
  EXPECT_EQ(rec_.connects[0].conn_id, conn);
  EXPECT_EQ(rec_.connects[0].result, 0);
  EXPECT_EQ(rec_.connects[0].addr, "127.0.0.1");
  EXPECT_EQ(rec_.connects[0].port, port);
  EXPECT_TRUE(rec_.closes.empty());
  EXPECT_EQ(LinesStartingWith(std::string("DEBUG, (NetWork::on_event) connect failed! ") +
                              strerror(ECONNREFUSED) + " "),
            1)
      << log_.Dump();
  EXPECT_EQ(net_.GetConnectorStatus(conn), 0);
  EXPECT_EQ(ConnectTo(port), conn);
}

TEST_F(NetWorkConnect, BytesSentWhileConnectingLeaveAfterTheConnect) {
  uint16_t port = 0;
  Socket server = PeerListen("127.0.0.1", &port);
  ASSERT_TRUE(server.valid());
  const int conn = ConnectTo(port);
  ASSERT_GT(conn, 0);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 1);
  EXPECT_TRUE(net_.SendData(conn, "hdr", 3, "id", 2, "body", 4));
  EXPECT_TRUE(net_.SendData(conn, "line", 4, "\r\n", 2));
  EXPECT_TRUE(net_.SendData(conn, "!", 1));

  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); }));
  EXPECT_EQ(rec_.connects[0].result, 1);
  EXPECT_EQ(rec_.connects[0].addr, "127.0.0.1");
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
  EXPECT_EQ(LinesStartingWith("DEBUG, (NetWork::on_event) connect ok! addr 127.0.0.1:" +
                              std::to_string(port) + " "),
            1);
  Socket accepted = PeerAccept(server);
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(PumpRead(accepted, 16), "hdridbodyline\r\n!");
}

TEST_F(NetWorkConnect, BurstArrivesWholeAndInOrderInChunksOfAtMost64K) {
  int out = 0, in = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&out, &in));
  const std::string burst = Pattern(3 * 65536);
  ASSERT_TRUE(net_.SendData(out, burst.data(), burst.size()));
  ASSERT_TRUE(PumpUntil([&] { return rec_.bytes[in].size() >= burst.size(); }));
  EXPECT_TRUE(rec_.bytes[in] == burst);
  for (int len : rec_.chunks[in]) {
    EXPECT_GE(len, 1);
    EXPECT_LE(len, 65536);
  }
}

// A read that fills the engine's buffer reads again: one event takes all the
// socket holds, at most 64 KiB per callback.
TEST_F(NetWorkConnect, OneReadEventTakesEverythingTheSocketHolds) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(&conn, &peer));
  const int sock = net_.GetConnectorSock(conn);
  const int rcvbuf = 1 << 20;
  ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);

  const std::string burst = Pattern(2 * 65536 + 100);
  ASSERT_TRUE(WriteAll(peer, burst));
  ASSERT_TRUE(testing_support::WaitFor([&] {
    int queued = 0;
    return ioctl(sock, FIONREAD, &queued) == 0 && queued == static_cast<int>(burst.size());
  }));
  net_.Dispatch(true);
  EXPECT_TRUE(rec_.bytes[conn] == burst) << rec_.bytes[conn].size();
  for (int len : rec_.chunks[conn]) EXPECT_LE(len, 65536);
}

// A peer that sends and never reads cannot make the engine queue replies
// without bound: its requests are no longer read while too much output
// waits, and are taken up, none lost, once it reads again.
// Output a client never asked for (events, broadcasts) to a client that
// never reads: past 64 MiB the connection is closed, once, with one WARN
// line, and its close is reported after the sending callback has returned.
TEST_F(NetWorkConnect, AClientLeavingTooMuchOutputUnreadIsClosed) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(AcceptPeer(&conn, &peer));
  const uint16_t peer_port = LocalPort(peer);
  const std::string event(1 << 20, 'e');
  int accepted = 0;
  for (int i = 0; i < 80 && rec_.closes.empty(); ++i) {
    if (!net_.SendData(conn, event.data(), event.size())) break;
    ++accepted;
    EXPECT_TRUE(rec_.closes.empty()) << "closed inside SendData";
    Pump(1);
  }
  EXPECT_GE(accepted, 64);
  EXPECT_LT(accepted, 80);
  ASSERT_TRUE(PumpUntil([&] { return !rec_.closes.empty(); }));
  Pump(5);
  ASSERT_EQ(rec_.closes.size(), 1u);
  EXPECT_EQ(rec_.closes[0].conn_id, conn);
  EXPECT_EQ(rec_.closes[0].addr, "127.0.0.1");
  EXPECT_EQ(rec_.closes[0].port, peer_port);
  EXPECT_EQ(rec_.closes[0].status_inside, 0);
  EXPECT_EQ(LinesStartingWith("WARN, (CNetWork::SendData) unread output over the limit, closing! "
                              "connector id:" +
                              std::to_string(conn) +
                              " addr 127.0.0.1:" + std::to_string(peer_port) + " unread:"),
            1)
      << log_.Dump();
  EXPECT_FALSE(net_.SendData(conn, "x", 1));
  EXPECT_TRUE(PumpUntilEof(peer));
}

// A link the server made itself is not a client: its output is not cut off.
TEST_F(NetWorkConnect, OutgoingConnectionsHaveNoOutputLimit) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(&conn, &peer));
  const std::string frame(1 << 20, 'f');
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(net_.SendData(conn, frame.data(), frame.size())) << i;
  Pump(5);
  EXPECT_TRUE(rec_.closes.empty());
  EXPECT_EQ(LinesStartingWith("WARN, (CNetWork::SendData)"), 0);
}

TEST_F(NetWorkConnect, APeerThatDoesNotReadIsNotReadEither) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(AcceptPeer(&conn, &peer));
  ASSERT_NO_FATAL_FAILURE(SetBuffers(peer, net_.GetConnectorSock(conn), 64 * 1024));
  // Every KiB a peer sends is answered with 64 KiB, however the bytes arrive:
  // 1 MiB of requests asks for 64 MiB, far more than the engine lets wait.
  const std::string reply(64 * 1024, 'r');
  size_t answered_kib = 0;
  rec_.read_hook = [&](int conn_id) {
    for (; answered_kib < rec_.bytes[conn_id].size() / 1024; ++answered_kib) {
      net_.SendData(conn_id, reply.data(), reply.size());
    }
  };
  const std::string requests(16 * 1024, 'q');
  size_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(WriteAll(peer, requests));
    sent += requests.size();
    Pump(2);
  }
  Pump(20);
  EXPECT_LT(rec_.bytes[conn].size(), sent / 2);

  // The peer reads again, through roomier buffers so the 64 MiB pass quickly.
  ASSERT_NO_FATAL_FAILURE(SetBuffers(peer, net_.GetConnectorSock(conn), 4 << 20));
  size_t received = 0;
  ASSERT_TRUE(PumpUntil([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer.fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      received += static_cast<size_t>(n);
    }
    return rec_.bytes[conn].size() == sent && received == sent / 1024 * reply.size();
  })) << rec_.bytes[conn].size()
      << " of " << sent << " taken, " << received << " received";
  EXPECT_TRUE(rec_.closes.empty());
}

// Output queued outside the read callback can put a peer over the limit too:
// its next request then waits in the socket, and the connection stays.
TEST_F(NetWorkConnect, RequestOfABackloggedPeerWaitsForItsReplies) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(AcceptPeer(&conn, &peer));
  ASSERT_NO_FATAL_FAILURE(SetBuffers(peer, net_.GetConnectorSock(conn), 64 * 1024));
  const std::string output(17 << 20, 'o');
  ASSERT_TRUE(net_.SendData(conn, output.data(), output.size()));
  Pump(2);
  ASSERT_TRUE(WriteAll(peer, "req"));
  Pump(5);
  EXPECT_TRUE(rec_.closes.empty());
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
  EXPECT_TRUE(rec_.bytes[conn].empty());

  size_t received = 0;
  ASSERT_TRUE(PumpUntil([&] {
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer.fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
      received += static_cast<size_t>(n);
    }
    return received == output.size() && rec_.bytes[conn] == "req";
  })) << received;
  EXPECT_TRUE(rec_.closes.empty());
}

TEST_F(NetWorkConnect, ConnectCallbackMayCloseItsConnection) {
  uint16_t port = 0;
  Socket server = PeerListen("127.0.0.1", &port);
  ASSERT_TRUE(server.valid());
  const int conn = ConnectTo(port);
  rec_.connect_hook = [&](int conn_id) { EXPECT_TRUE(net_.Close(conn_id)); };
  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); }));
  EXPECT_EQ(rec_.connects[0].conn_id, conn);
  EXPECT_EQ(rec_.connects[0].addr, "127.0.0.1");
  EXPECT_EQ(rec_.connects[0].port, port);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 0);
}

// A half-close asked for inside the read callback follows whatever the
// callback sends after it.
TEST_F(NetWorkConnect, ShutdownInsideTheReadCallbackWaitsForTheReply) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(AcceptPeer(&conn, &peer));
  rec_.read_hook = [&](int conn_id) {
    EXPECT_TRUE(net_.Shutdown(conn_id));
    EXPECT_TRUE(net_.SendData(conn_id, "bye", 3));
  };
  ASSERT_TRUE(WriteAll(peer, "quit"));
  EXPECT_EQ(PumpRead(peer, 3), "bye");
  EXPECT_TRUE(PumpUntilEof(peer));
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
  EXPECT_TRUE(rec_.closes.empty());
}

TEST_F(NetWorkConnect, CloseInsideTheReadCallbackStopsDeliveryWithoutCallbacks) {
  int out = 0, in = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&out, &in));
  rec_.read_hook = [&](int conn_id) {
    if (conn_id == in) {
      EXPECT_TRUE(net_.Close(conn_id));
    }
  };
  const std::string burst = Pattern(3 * 65536);
  ASSERT_TRUE(net_.SendData(out, burst.data(), burst.size()));
  // The closed side's socket goes away, so the sender loses its connection.
  ASSERT_TRUE(PumpUntil([&] { return rec_.CloseCount(out) == 1; }));
  EXPECT_EQ(rec_.chunks[in].size(), 1u);
  EXPECT_EQ(rec_.CloseCount(in), 0);
  EXPECT_EQ(net_.GetConnectorStatus(in), 0);
  EXPECT_EQ(net_.GetConnectorStatus(out), 0);
}

TEST_F(NetWorkConnect, DisconnectServerHalfClosesAndTheRecordWaitsForThePeer) {
  int conn = 0;
  Socket peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(&conn, &peer));

  ASSERT_TRUE(net_.DisconnectServer(conn));
  EXPECT_TRUE(PumpUntilEof(peer));
  Pump(5);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
  // The receiving direction still works.
  ASSERT_TRUE(WriteAll(peer, "late"));
  ASSERT_TRUE(PumpUntil([&] { return rec_.bytes[conn] == "late"; }));
  EXPECT_TRUE(rec_.closes.empty());

  peer.Reset();
  ASSERT_TRUE(PumpUntil([&] { return !rec_.closes.empty(); }));
  EXPECT_EQ(rec_.closes[0].conn_id, conn);
  EXPECT_EQ(rec_.closes[0].status_inside, 0);
}

// A half-close asked for right after a send, even before the connect has
// completed, must not cut off the queued bytes.
TEST_F(NetWorkConnect, QueuedBytesLeaveBeforeTheHalfClose) {
  uint16_t port = 0;
  Socket server = PeerListen("127.0.0.1", &port);
  ASSERT_TRUE(server.valid());
  const int conn = ConnectTo(port);
  const std::string burst = Pattern(256 * 1024);
  ASSERT_TRUE(net_.SendData(conn, burst.data(), burst.size(), "\r\n", 2));
  ASSERT_TRUE(net_.DisconnectServer(conn));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); }));
  Socket peer = PeerAccept(server);
  ASSERT_TRUE(peer.valid());

  // The end of file follows the last byte.
  EXPECT_TRUE(PumpRead(peer, burst.size() + 2) == burst + "\r\n");
  EXPECT_TRUE(PumpUntilEof(peer));
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
}

TEST_F(NetWorkConnect, PortOutOfRangeKeepsAConnectingRecordWithoutSocket) {
  const int conn = ConnectTo(0);
  ASSERT_EQ(conn, 1);
  EXPECT_EQ(LinesStartingWith("ERROR, (CNetWork::ConnectServer) bufferevent_socket_connect "), 1);
  Pump(5);
  EXPECT_TRUE(rec_.connects.empty());
  EXPECT_EQ(net_.GetConnectorStatus(conn), 1);
  EXPECT_EQ(net_.GetConnectorSock(conn), -1);
  EXPECT_FALSE(net_.Shutdown(conn));
  EXPECT_EQ(LinesStartingWith("ERROR, (CNetWork::Shutdown) socket invalid! "), 1);
  EXPECT_TRUE(net_.Close(conn));
}

// Deleting the engine frees every record and socket without a callback.
TEST(NetWorkTeardown, DeletingTheEngineClosesEverythingSilently) {
  signal(SIGPIPE, SIG_IGN);
  Recorder rec;
  auto net = std::make_unique<CNetWork>();
  const int listener = net->StartServer("127.0.0.1", 0, &Recorder::OnAccept, &Recorder::OnClose,
                                        &Recorder::OnRead, &rec);
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net->GetServerPort(listener));
  Socket peer = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(testing_support::WaitFor([&] {
    net->Dispatch(true);
    return !rec.accepts.empty();
  }));
  net->ConnectServer("127.0.0.1", port, &Recorder::OnConnect, &Recorder::OnClose, &Recorder::OnRead,
                     &rec);
  net->SendData(rec.accepts[0].conn_id, "unsent", 6);
  net->CreateTimer(1, &Recorder::OnTimer, &rec);

  net.reset();
  EXPECT_TRUE(SeesEof(peer));
  EXPECT_TRUE(rec.closes.empty());
  EXPECT_TRUE(rec.connects.empty());
  EXPECT_TRUE(rec.ticks.empty());
  EXPECT_EQ(PeerConnect("127.0.0.1", port).valid(), false);
}

}  // namespace
}  // namespace net_test
