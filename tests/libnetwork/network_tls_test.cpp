// The engine's TLS connections against a blocking OpenSSL client in a
// thread of the test: replies that pile up past the output limit pause the
// reads and all arrive once the client reads (the input decrypted before
// the pause included), and a half-close after a reply sends the close_notify
// behind it; a connection that never finishes its handshake is closed at
// the listener's deadline without reaching the owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "network/cnetwork.h"
#include "tests/libnetwork/net_peer.h"
#include "tests/support/test_support.h"
#include "tls/tls_context.h"

namespace {

using net_test::Socket;

constexpr size_t kReply = 64 * 1024;

struct Server {
  CNetWork net;
  tls::ContextPtr ctx;
  int listener = -1;
  // Each request line is answered with kReply bytes; "bye" with "bye" and a
  // half-close.
  std::string reply = std::string(kReply, 'r');
  std::atomic<int> accepted{0};

  static void OnAccept(void* user, int, int, const char*, uint32_t) {
    ++static_cast<Server*>(user)->accepted;
  }
  static void OnClose(void*, int, const char*, uint32_t) {}
  static void OnRead(void* user, int conn, const char* data, int len) {
    Server* s = static_cast<Server*>(user);
    const std::string text(data, static_cast<size_t>(len));
    if (text.find("bye") != std::string::npos) {
      s->net.SendData(conn, "bye\n", 4);
      s->net.Shutdown(conn);
      return;
    }
    for (char c : text) {
      if (c == '\n') s->net.SendData(conn, s->reply.data(), s->reply.size());
    }
  }
};

class NetWorkTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command =
        "cd '" + dir_.path() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string error;
    server_.ctx = tls::ServerContext(dir_.File("cert.pem"), dir_.File("key.pem"), "", &error);
    ASSERT_TRUE(server_.ctx) << error;
    server_.listener = server_.net.StartServer("127.0.0.1", 0, &Server::OnAccept, &Server::OnClose,
                                               &Server::OnRead, &server_);
    ASSERT_GT(server_.listener, 0);
    ASSERT_TRUE(server_.net.SetListenerTls(server_.listener, server_.ctx.get()));
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
  }

  // Runs `client` on a blocking TLS connection in a thread while the engine
  // is pumped; false when it did not end within 20 s.
  bool RunClient(const std::function<void(SSL*)>& client) {
    const uint16_t port = static_cast<uint16_t>(server_.net.GetServerPort(server_.listener));
    Socket sock = net_test::PeerConnect("127.0.0.1", port);
    if (!sock.valid()) return false;
    fcntl(sock.fd(), F_SETFL, fcntl(sock.fd(), F_GETFL) & ~O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread thread([&] {
      SSL* ssl = SSL_new(client_ctx_.get());
      SSL_set_fd(ssl, sock.fd());
      if (SSL_connect(ssl) == 1) client(ssl);
      SSL_free(ssl);
      done = true;
    });
    const bool ended = testing_support::WaitFor(
        [&] {
          server_.net.Dispatch(true);
          return done.load();
        },
        std::chrono::milliseconds(20000));
    if (!ended) ::shutdown(sock.fd(), SHUT_RDWR);
    thread.join();
    return ended;
  }

  testing_support::TempDir dir_;
  Server server_;
  tls::ContextPtr client_ctx_;
};

TEST_F(NetWorkTls, RepliesPastTheOutputLimitAllArrive) {
  // 400 requests sent before reading: 25 MiB of replies, past the 16 MiB at
  // which the engine stops reading the connection.
  constexpr int kRequests = 400;
  size_t got = 0;
  ASSERT_TRUE(RunClient([&](SSL* ssl) {
    // Requests of 1 KiB: the 64 KiB chunks handed out hold 64 of them, so
    // the reads pause with requests still waiting in the decrypted input.
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += std::string(1023, 'q') + "\n";
    if (SSL_write(ssl, requests.data(), static_cast<int>(requests.size())) <= 0) return;
    char buffer[65536];
    while (got < kRequests * kReply) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
  }));
  EXPECT_EQ(got, kRequests * kReply);
  EXPECT_EQ(server_.accepted.load(), 1);
}

TEST_F(NetWorkTls, HalfCloseSendsCloseNotifyAfterTheReply) {
  std::string got;
  int last = 1;
  int error = 0;
  ASSERT_TRUE(RunClient([&](SSL* ssl) {
    if (SSL_write(ssl, "bye\n", 4) != 4) return;
    char buffer[256];
    while ((last = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
      got.append(buffer, static_cast<size_t>(last));
    }
    error = SSL_get_error(ssl, last);
  }));
  EXPECT_EQ(got, "bye\n");
  EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);
}

// A TLS connect to a peer that closes without a handshake fails as a
// connect does: the owner hears 0 and the record is gone.
TEST_F(NetWorkTls, ConnectToAPeerThatClosesFails) {
  std::string error;
  tls::ContextPtr ca_ctx = tls::ClientContext(dir_.File("cert.pem"), &error);
  ASSERT_TRUE(ca_ctx) << error;
  uint16_t port = 0;
  Socket listener = net_test::PeerListen("127.0.0.1", &port);
  ASSERT_TRUE(listener.valid());
  static int result;
  result = -1;
  const int id = server_.net.ConnectServerTls(
      ca_ctx.get(), "127.0.0.1", port, [](void*, int, int r, const char*, uint32_t) { result = r; },
      &Server::OnClose, &Server::OnRead, &server_);
  ASSERT_GT(id, 0);
  Socket peer;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        server_.net.Dispatch(true);
        if (!peer.valid()) peer = net_test::PeerAccept(listener);
        return peer.valid();
      },
      std::chrono::milliseconds(5000)));
  peer = Socket();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        server_.net.Dispatch(true);
        return result != -1;
      },
      std::chrono::milliseconds(5000)));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server_.net.GetConnectorStatus(id), 0);
}

// Connections that stall in their handshake, one silent and one that sent
// half a ClientHello, are closed at the deadline, unannounced; a client
// whose handshake finished outlives the deadline and is served.
TEST_F(NetWorkTls, StalledHandshakesAreClosedAtTheDeadline) {
  ASSERT_TRUE(server_.net.SetListenerTls(server_.listener, server_.ctx.get(), 200));
  const uint16_t port = static_cast<uint16_t>(server_.net.GetServerPort(server_.listener));
  // A handshake record announcing 200 bytes, a ClientHello of 196, and
  // only the first bytes of it.
  const std::string half_hello(
      "\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03"
      "0123456789",
      21);
  const std::string sent[] = {"", half_hello};
  std::vector<Socket> stalled;
  for (const std::string& bytes : sent) {
    stalled.push_back(net_test::PeerConnect("127.0.0.1", port));
    ASSERT_TRUE(stalled.back().valid());
    if (!bytes.empty()) {
      ASSERT_TRUE(net_test::WriteAll(stalled.back(), bytes));
    }
  }
  std::string got;
  ASSERT_TRUE(RunClient([&](SSL* ssl) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (SSL_write(ssl, "bye\n", 4) != 4) return;
    char buffer[256];
    int n = 0;
    while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0)
      got.append(buffer, static_cast<size_t>(n));
  }));
  EXPECT_EQ(got, "bye\n");
  for (size_t i = 0; i < stalled.size(); ++i) {
    std::string unexpected;
    int last = -1;
    EXPECT_TRUE(testing_support::WaitFor(
        [&] {
          server_.net.Dispatch(true);
          last = net_test::ReadNow(stalled[i], &unexpected);
          return last == 0;
        },
        std::chrono::milliseconds(5000)))
        << "stalled client " << i << " still open";
    EXPECT_EQ(unexpected, "") << "stalled client " << i;
  }
  EXPECT_EQ(server_.accepted.load(), 1);
}

}  // namespace
