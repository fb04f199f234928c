// Listeners: binding, accepting, stopping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

using NetWorkListen = NetWorkTest;

TEST_F(NetWorkListen, PortZeroListensOnTheBoundPortAndAcceptsPeers) {
  const int listener = Listen();
  ASSERT_EQ(listener, 1);
  const int port = net_.GetServerPort(listener);
  ASSERT_GT(port, 0);
  EXPECT_EQ(PortOf(net_.GetServerSock(listener)), port);
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::StartServer) listen with ipv4 "), 1);

  Socket peer = PeerConnect("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
  ASSERT_EQ(rec_.accepts.size(), 1u);
  const Recorder::Accept& a = rec_.accepts[0];
  EXPECT_EQ(a.listener_id, listener);
  EXPECT_EQ(a.conn_id, 1);
  EXPECT_EQ(a.addr, "127.0.0.1");
  EXPECT_EQ(a.port, LocalPort(peer));
  EXPECT_EQ(net_.GetConnectorStatus(a.conn_id), 2);
  EXPECT_EQ(LinesStartingWith("DEBUG, (NetWork::on_accept) accept new connect 127.0.0.1:" +
                              std::to_string(a.port) +
                              ", listener address127.0.0.1:" + std::to_string(port) + " "),
            1)
      << log_.Dump();

  // Bytes flow both ways on the accepted connection.
  ASSERT_TRUE(WriteAll(peer, "ping"));
  ASSERT_TRUE(PumpUntil([&] { return rec_.bytes[a.conn_id] == "ping"; }));
  ASSERT_TRUE(net_.SendData(a.conn_id, "pong", 4));
  EXPECT_EQ(PumpRead(peer, 4), "pong");
}

// Out of descriptors, accept() fails until one is freed. The listener rests
// between tries instead of failing on every pass, then takes the waiting
// connections.
// The backlog is the system's largest: a burst of connects far past
// libevent's default of 128 completes its handshakes while the loop is busy
// elsewhere, instead of waiting for retried SYNs.
TEST_F(NetWorkListen, ABurstOfConnectsFitsTheBacklog) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(net_.GetServerPort(listener)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBurst = 600;
  std::vector<Socket> clients;
  for (int i = 0; i < kBurst; ++i) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(s.valid());
    connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    clients.push_back(std::move(s));
  }
  // Not one pass of the loop: only the kernel's backlog holds them.
  int connected = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::vector<bool> done(kBurst, false);
  while (connected < kBurst && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kBurst; ++i) {
      if (done[static_cast<size_t>(i)]) continue;
      pollfd p{clients[static_cast<size_t>(i)].fd(), POLLOUT, 0};
      if (poll(&p, 1, 0) == 1) {
        done[static_cast<size_t>(i)] = true;
        ++connected;
      }
    }
  }
  EXPECT_EQ(connected, kBurst);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == static_cast<size_t>(kBurst); }));
}

// In a storm a listener takes in 64 connections, then lets the pass's other
// events run (the closes and requests of the clients already in) before it
// takes more; otherwise their records would pile up until the storm ends.
TEST_F(NetWorkListen, AListenerTakesConnectionsInTurnsOf64) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  std::vector<Socket> peers;
  for (int i = 0; i < 150; ++i) {
    peers.push_back(PeerConnect("127.0.0.1", port));
    ASSERT_TRUE(peers.back().valid());
  }
  net_.Dispatch(true);
  EXPECT_EQ(rec_.accepts.size(), 64u);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == peers.size(); }));
}

// Out of descriptors, the listener gives up its spare one to take the
// waiting connections and close them at once: their clients see the close
// instead of waiting in the backlog, and nothing reaches the owner.
TEST_F(NetWorkListen, AcceptFailureForWantOfDescriptorsPausesTheListener) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  std::vector<Socket> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(PeerConnect("127.0.0.1", port));
  for (const Socket& peer : peers) ASSERT_TRUE(peer.valid());

  // A new descriptor takes the lowest free number, and none may reach the
  // limit: with the limit at that number, nothing more can be opened.
  const int lowest_free = dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string warning = "WARN, (NetWork::on_accept) accept failed: ";
  const auto start = std::chrono::steady_clock::now();
  const bool warned = PumpUntil([&] { return LinesStartingWith(warning) > 0; });
  Pump(200);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const int warnings = LinesStartingWith(warning);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(warned) << log_.Dump();
  EXPECT_TRUE(rec_.accepts.empty()) << log_.Dump();
  // One try per pause of 100 ms, not one per pass.
  EXPECT_LE(warnings, waited.count() / 100 + 1) << log_.Dump();
  EXPECT_NE(log_.Dump().find(", paused 100 ms listener address 127.0.0.1:"), std::string::npos);
  for (const Socket& peer : peers) {
    char byte;
    EXPECT_EQ(recv(peer.fd(), &byte, 1, 0), 0) << "not closed by the server";
  }

  // With descriptors again, the listener serves as before.
  Socket later = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(later.valid());
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == 1; }));
}

TEST_F(NetWorkListen, StopFromTheAcceptCallbackKeepsTheAcceptedConnection) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  rec_.accept_hook = [&](int listener_id, int) { EXPECT_TRUE(net_.StopServer(listener_id)); };

  Socket peer = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
  const int conn = rec_.accepts[0].conn_id;
  // The log line after the callback still names the stopped listener.
  EXPECT_EQ(LinesStartingWith("DEBUG, (NetWork::on_accept) accept new connect 127.0.0.1:"), 1);
  EXPECT_EQ(net_.GetServerPort(listener), -1);
  EXPECT_EQ(PeerConnect("127.0.0.1", port).valid(), false);
  EXPECT_EQ(net_.GetConnectorStatus(conn), 2);
  ASSERT_TRUE(net_.SendData(conn, "still here", 10));
  EXPECT_EQ(PumpRead(peer, 10), "still here");
  // The freed listener id is the next one handed out.
  EXPECT_EQ(Listen(), listener);
}

TEST_F(NetWorkListen, PortInUseFailsWithoutTakingAnId) {
  const int listener = Listen();
  ASSERT_EQ(listener, 1);
  const int port = net_.GetServerPort(listener);
  EXPECT_EQ(net_.StartServer("127.0.0.1", static_cast<uint32_t>(port), &Recorder::OnAccept,
                             &Recorder::OnClose, &Recorder::OnRead, &rec_),
            -1);
  EXPECT_EQ(LinesStartingWith("ERROR, (CNetWork::StartServer) could not create a listener! addr "
                              "127.0.0.1:" +
                              std::to_string(port) + " "),
            1)
      << log_.Dump();
  EXPECT_EQ(Listen(), 2);
}

TEST_F(NetWorkListen, Ipv6AddressListensWithIpv6) {
  if (!CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback";
  const int listener = Listen("::1");
  ASSERT_GT(listener, 0);
  EXPECT_EQ(LinesStartingWith("DEBUG, (CNetWork::StartServer) listen with ipv6 "), 1);
  const int port = net_.GetServerPort(listener);
  ASSERT_GT(port, 0);

  Socket peer = PeerConnect("::1", static_cast<uint16_t>(port));
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
  EXPECT_EQ(rec_.accepts[0].addr, "::1");
  EXPECT_EQ(rec_.accepts[0].port, LocalPort(peer));
}

// A normal end of file reports the address cut to 15 characters; an error
// reports it whole. An IPv4 peer of a dual-stack listener has the 16-char
// text "::ffff:127.0.0.1".
TEST_F(NetWorkListen, EofCutsTheCloseAddressTo15CharactersAnErrorDoesNot) {
  if (!CanBind("::")) GTEST_SKIP() << "no IPv6";
  const int listener = Listen("::");
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  Socket normal = PeerConnect("127.0.0.1", port);
  Socket reset = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(normal.valid() && reset.valid());
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == 2; }));
  if (rec_.accepts[0].addr != "::ffff:127.0.0.1") GTEST_SKIP() << "listener is IPv6-only";
  const int normal_id =
      rec_.accepts[0].port == LocalPort(normal) ? rec_.accepts[0].conn_id : rec_.accepts[1].conn_id;
  const int reset_id =
      normal_id == rec_.accepts[0].conn_id ? rec_.accepts[1].conn_id : rec_.accepts[0].conn_id;

  normal.Reset();
  ASSERT_TRUE(PumpUntil([&] { return rec_.CloseCount(normal_id) == 1; }));
  Abort(reset);
  ASSERT_TRUE(PumpUntil([&] { return rec_.CloseCount(reset_id) == 1; }));
  ASSERT_EQ(rec_.closes.size(), 2u);
  EXPECT_EQ(rec_.closes[0].addr, "::ffff:127.0.0.");
  EXPECT_EQ(rec_.closes[1].addr, "::ffff:127.0.0.1");
}

// A reply sent from inside the read callback leaves in the same pass, so a
// request and its answer cost one loop pass, not two.
TEST_F(NetWorkListen, ReplyFromTheReadCallbackLeavesInTheSamePass) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  Socket peer = PeerConnect("127.0.0.1", static_cast<uint16_t>(net_.GetServerPort(listener)));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
  rec_.read_hook = [&](int conn_id) {
    net_.SendData(conn_id, "OK pong", 7, "\r\n", 2);
    net_.SendData(conn_id, "second", 6);
  };
  ASSERT_TRUE(WriteAll(peer, "ping\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.bytes.empty(); }));
  // No further pass: loopback has already delivered what was written.
  std::string got;
  while (ReadNow(peer, &got) > 0) {
  }
  EXPECT_EQ(got, "OK pong\r\nsecond");
}

// The Nagle case: a reply, then a line sent on its own a moment later (an
// event, a timer's report). With Nagle the second small write waits in the
// kernel until the client acknowledges the first, and a client that delays
// its ACK stalls it for tens of milliseconds. Accepted connections turn Nagle
// off, so every write leaves at once; the stall itself depends on the peer's
// ACK timing, so the option is what is checked, on both ends' view.
TEST_F(NetWorkListen, AcceptedConnectionsSendWithoutNagle) {
  int conn = 0;
  Socket peer;
  AcceptPeer(&conn, &peer);
  const evutil_socket_t sock = net_.GetConnectorSock(conn);
  ASSERT_NE(sock, EVUTIL_INVALID_SOCKET);
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  rec_.read_hook = [&](int conn_id) { net_.SendData(conn_id, "OK pong\r\n", 9); };
  ASSERT_TRUE(WriteAll(peer, "ping\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.bytes.empty(); }));
  EXPECT_EQ(PumpRead(peer, 9), "OK pong\r\n");
  rec_.read_hook = nullptr;
  // Outside any read callback: a write of its own, right behind the reply.
  ASSERT_TRUE(net_.SendData(conn, "EVENT x\r\n", 9));
  EXPECT_EQ(PumpRead(peer, 9), "EVENT x\r\n");
}

// A half-close asked for by the read callback right after its reply waits for
// the reply to leave.
TEST_F(NetWorkListen, HalfCloseFromTheReadCallbackComesAfterTheReply) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  Socket peer = PeerConnect("127.0.0.1", static_cast<uint16_t>(net_.GetServerPort(listener)));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
  rec_.read_hook = [&](int conn_id) {
    net_.SendData(conn_id, "bye", 3, "\r\n", 2);
    EXPECT_TRUE(net_.Shutdown(conn_id));
  };
  ASSERT_TRUE(WriteAll(peer, "quit\r\n"));
  EXPECT_EQ(PumpRead(peer, 5), "bye\r\n");
  EXPECT_TRUE(PumpUntilEof(peer));
}

// What a read callback sends other connections (events to watchers) is held
// for each of them and leaves in one write at the end of the same pass.
TEST_F(NetWorkListen, SendsToOtherConnectionsLeaveTogetherAtTheEndOfThePass) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  Socket asking = PeerConnect("127.0.0.1", port);
  Socket watcher1 = PeerConnect("127.0.0.1", port);
  Socket watcher2 = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == 3; }));
  const int watchers[] = {rec_.accepts[1].conn_id, rec_.accepts[2].conn_id};
  rec_.read_hook = [&](int conn_id) {
    for (int watcher : watchers) {
      net_.SendData(watcher, "EVENT one", 9, "\r\n", 2);
      net_.SendData(watcher, "EVENT two\r\n", 11);
      // Held, not yet written.
      EXPECT_GT(net_.GetOutputBytes(watcher), 0u);
    }
    net_.SendData(conn_id, "OK\r\n", 4);
  };
  ASSERT_TRUE(WriteAll(asking, "go\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return !rec_.bytes.empty(); }));
  // No further pass: each watcher's lines left once, in order.
  for (const Socket* watcher : {&watcher1, &watcher2}) {
    std::string got;
    while (ReadNow(*watcher, &got) > 0) {
    }
    EXPECT_EQ(got, "EVENT one\r\nEVENT two\r\n");
  }
  for (int watcher : watchers) EXPECT_EQ(net_.GetOutputBytes(watcher), 0u);
}

// Held output keeps its place before a large send, waits for a half-close,
// and dies with its connection: an id taken again starts with nothing.
TEST_F(NetWorkListen, HeldOutputKeepsItsOrderItsHalfCloseAndItsConnection) {
  int conn = 0;
  Socket peer;
  AcceptPeer(&conn, &peer);
  const std::string large(200 * 1024, 'x');
  EXPECT_TRUE(net_.SendData(conn, "a", 1));
  EXPECT_TRUE(net_.SendData(conn, large.data(), large.size()));
  EXPECT_TRUE(net_.SendData(conn, "b", 1));
  EXPECT_TRUE(net_.Shutdown(conn));
  const std::string got = PumpRead(peer, large.size() + 2);
  EXPECT_EQ(got, "a" + large + "b");
  EXPECT_TRUE(PumpUntilEof(peer));

  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  Socket first = PeerConnect("127.0.0.1", port);
  const size_t before = rec_.accepts.size();
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == before + 1; }));
  const int closing = rec_.accepts.back().conn_id;
  EXPECT_TRUE(net_.SendData(closing, "stale", 5));
  EXPECT_TRUE(net_.Close(closing));
  Socket second = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == before + 2; }));
  ASSERT_EQ(rec_.accepts.back().conn_id, closing);  // the id comes back
  EXPECT_TRUE(net_.SendData(closing, "fresh", 5));
  EXPECT_EQ(PumpRead(second, 5), "fresh");
}

}  // namespace
}  // namespace net_test
