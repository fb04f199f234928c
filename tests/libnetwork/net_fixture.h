// A fixture with one engine, a log capture and a recorder, plus helpers that
// pump the engine the way the main loop does.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "network/cnetwork.h"
#include "tests/libnetwork/net_peer.h"
#include "tests/support/test_support.h"

namespace net_test {

class NetWorkTest : public ::testing::Test {
 protected:
  NetWorkTest() {
    // The server ignores SIGPIPE at start-up; a write to a reset peer must
    // not end the test binary either.
    signal(SIGPIPE, SIG_IGN);
    rec_.net = &net_;
  }

  // Non-blocking passes, 1 ms apart, until `done` holds (at most kWaitMs).
  bool PumpUntil(const std::function<bool()>& done) {
    return testing_support::WaitFor(
        [&] {
          net_.Dispatch(true);
          return done();
        },
        std::chrono::milliseconds(kWaitMs));
  }
  void Pump(int passes) {
    for (int i = 0; i < passes; ++i) net_.Dispatch(true);
  }

  // Pumps while reading `peer` without blocking, until `n` bytes came.
  std::string PumpRead(const Socket& peer, size_t n) {
    std::string got;
    PumpUntil([&] {
      while (got.size() < n && ReadNow(peer, &got) > 0) {
      }
      return got.size() >= n;
    });
    return got;
  }
  // Pumps until `peer` reads end of file (bytes before it are discarded).
  bool PumpUntilEof(const Socket& peer) {
    std::string ignored;
    return PumpUntil([&] {
      int r;
      while ((r = ReadNow(peer, &ignored)) > 0) {
      }
      return r == 0;
    });
  }

  // A loopback listener on a free port reporting to rec_; the listener id.
  int Listen(const char* addr = "127.0.0.1") {
    return net_.StartServer(addr, 0, &Recorder::OnAccept, &Recorder::OnClose, &Recorder::OnRead,
                            &rec_);
  }
  int ConnectTo(uint32_t port, const char* addr = "127.0.0.1") {
    return net_.ConnectServer(addr, port, &Recorder::OnConnect, &Recorder::OnClose,
                              &Recorder::OnRead, &rec_);
  }

  // An outgoing connection to an engine listener, connected and accepted.
  // `out` and `in` get the outgoing and the accepted connection's ids.
  void ConnectPair(int* out, int* in) {
    const int listener = Listen();
    ASSERT_GT(listener, 0);
    *out = ConnectTo(static_cast<uint32_t>(net_.GetServerPort(listener)));
    ASSERT_GT(*out, 0);
    ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty() && !rec_.accepts.empty(); }));
    ASSERT_EQ(rec_.connects.back().result, 1);
    *in = rec_.accepts.back().conn_id;
  }

  // An outgoing connection to a plain loopback peer, connected and accepted.
  // `conn` gets the connection's id, `peer` the peer's end.
  void ConnectToPeer(int* conn, Socket* peer) {
    uint16_t port = 0;
    Socket server = PeerListen("127.0.0.1", &port);
    ASSERT_TRUE(server.valid());
    *conn = ConnectTo(port);
    ASSERT_TRUE(PumpUntil([&] { return !rec_.connects.empty(); }));
    *peer = PeerAccept(server);
    ASSERT_TRUE(peer->valid());
  }

  // A plain loopback peer connected to an engine listener, accepted.
  // `conn` gets the accepted connection's id, `peer` the peer's end.
  void AcceptPeer(int* conn, Socket* peer) {
    const int listener = Listen();
    ASSERT_GT(listener, 0);
    *peer = PeerConnect("127.0.0.1", static_cast<uint16_t>(net_.GetServerPort(listener)));
    ASSERT_TRUE(peer->valid());
    ASSERT_TRUE(PumpUntil([&] { return !rec_.accepts.empty(); }));
    *conn = rec_.accepts[0].conn_id;
  }

  // Lines that begin with `prefix` ("LEVEL, (Func) text ").
  int LinesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : log_.lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  Recorder rec_;
  testing_support::LogCapture log_;
  CNetWork net_;
};

}  // namespace net_test
