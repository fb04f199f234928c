// Fairness between connections: a peer that keeps its socket full does not
// hold the loop, and the memory that closed connections held is given back.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

using NetWorkFair = NetWorkTest;

constexpr size_t kChunk = 65536;
// What one readiness event may read from a connection.
constexpr size_t kPerPass = 16 * kChunk;

// Byte i of a flood is this, so order and completeness can be checked.
char FloodByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string FloodBytes(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = FloodByte(from + i);
  return s;
}

bool SetNonBlocking(const Socket& sock) {
  const int flags = fcntl(sock.fd(), F_GETFL);
  return flags >= 0 && fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes what the socket takes now; the count written.
size_t WriteSome(const Socket& sock, const std::string& bytes) {
  const ssize_t n = send(sock.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The engine's descriptor of the connection whose peer is at `peer_port`.
int AcceptedFd(uint16_t peer_port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}

int Readable(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The flooding peer refills its socket from inside the engine's read
// callback, so the socket is never empty while the engine reads it: without
// a bound per pass the first pass would read all of the flood before the
// other connection's request (the refill waits, a bounded while, until the
// engine's socket holds a whole read again). Once the ping is answered the flood stops, and
// what is left in the socket must still arrive, whole and in order.
TEST_F(NetWorkFair, AFloodingPeerLeavesOthersTheirTurnAndIsReadToTheEnd) {
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  Socket flooder = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == 1; }));
  Socket pinger = PeerConnect("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == 2; }));
  const int flood_id = rec_.accepts[0].conn_id;
  const int ping_id = rec_.accepts[1].conn_id;
  ASSERT_TRUE(SetNonBlocking(flooder));
  const int flood_fd = AcceptedFd(LocalPort(flooder));
  ASSERT_GE(flood_fd, 0);
  // Room for several whole reads, whatever the system's default.
  const int room = 4 << 20;
  setsockopt(flood_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));

  constexpr size_t kFloodLimit = 32 << 20;
  size_t written = 0;
  bool flooding = true;
  auto refill = [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (flooding && written < kFloodLimit) {
      const size_t n = WriteSome(flooder, FloodBytes(written, kChunk));
      written += n;
      if (n == 0 && (Readable(flood_fd) >= static_cast<int>(2 * kChunk) ||
                     std::chrono::steady_clock::now() > give_up)) {
        break;
      }
    }
  };
  size_t flood_read_at_ping = 0;
  rec_.read_hook = [&](int conn_id) {
    if (conn_id == flood_id) {
      refill();
    } else if (conn_id == ping_id) {
      flood_read_at_ping = rec_.bytes[flood_id].size();
      net_.SendData(conn_id, "OK pong\r\n", 9);
    }
  };
  refill();
  ASSERT_GT(written, 0u);
  ASSERT_TRUE(WriteAll(pinger, "ping\r\n"));

  int passes = 0;
  while (rec_.bytes[ping_id].empty() && passes < 1000) {
    net_.Dispatch(true);
    ++passes;
  }
  ASSERT_EQ(rec_.bytes[ping_id], "ping\r\n");
  // Each pass read at most its share of the flood before the ping came.
  EXPECT_LE(flood_read_at_ping, static_cast<size_t>(passes) * kPerPass)
      << "passes: " << passes << " flood written: " << written;
  // The reply left in the pass that read the request.
  std::string reply;
  while (ReadNow(pinger, &reply) > 0) {
  }
  EXPECT_EQ(reply, "OK pong\r\n");

  flooding = false;
  ASSERT_TRUE(PumpUntil([&] { return rec_.bytes[flood_id].size() >= written; }))
      << rec_.bytes[flood_id].size() << " of " << written;
  EXPECT_EQ(rec_.bytes[flood_id].size(), written);
  EXPECT_TRUE(rec_.bytes[flood_id] == FloodBytes(0, written));
  for (int chunk : rec_.chunks[flood_id]) EXPECT_LE(static_cast<size_t>(chunk), kChunk);
}

#if !defined(__SANITIZE_ADDRESS__)
long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A few peers that never read leave their output spread through the heap
// between blocks that stay (here: the test's own); freeing it returns
// nothing to the system until the heap is trimmed, however few the
// connections were.
TEST_F(NetWorkFair, OutputOfAFewClosedConnectionsIsGivenBack) {
  constexpr int kPeers = 3;
  constexpr size_t kPerPeer = 24 << 20;
  const int listener = Listen();
  ASSERT_GT(listener, 0);
  const uint16_t port = static_cast<uint16_t>(net_.GetServerPort(listener));
  std::vector<Socket> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(PeerConnect("127.0.0.1", port));
    ASSERT_TRUE(peers.back().valid());
  }
  ASSERT_TRUE(PumpUntil([&] { return rec_.accepts.size() == kPeers; }));
  const std::string event = FloodBytes(0, 16 * 1024);
  std::vector<std::unique_ptr<char[]>> pins;
  for (size_t sent = 0; sent < kPerPeer; sent += event.size()) {
    for (const Recorder::Accept& a : rec_.accepts) {
      ASSERT_TRUE(net_.SendData(a.conn_id, event.data(), event.size()));
    }
    net_.Dispatch(true);
    pins.emplace_back(new char[64]);
  }
  const long before = ResidentKiB();
  for (const Recorder::Accept& a : rec_.accepts) ASSERT_TRUE(net_.Close(a.conn_id));
  // libevent frees the buffers from the loop.
  Pump(2);
  const long after = ResidentKiB();
  // Nearly all of the unread output (what the peers' sockets took is not
  // the engine's) has left the process.
  const long held_kib = static_cast<long>(kPeers * kPerPeer / 1024);
  EXPECT_LT(after, before - held_kib / 2) << "before " << before << " KiB, after " << after;
}
#endif

}  // namespace
}  // namespace net_test
