// The built server against clients that hold on without a word, come many
// from one address, or send nothing but empty lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;

// Whether the server closed the connection within `limit` (bytes before the
// close are skipped).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

class ClientLimits : public ::testing::Test {
 protected:
  void Start(const std::string& outer) {
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
    port_ = testing_support::StartOnFreePort(&server_, run_, [&](int port) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) + "\n" + outer +
             "[resource]\npath = res\n";
    });
    ASSERT_GT(port_, 0) << server_.Output();
  }
  std::string Ask(LineClient& client, const std::string& request) {
    if (!client.Send(request + "\r\n")) return "<send failed>";
    return client.ReadLine();
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int port_ = 0;
};

// A client that sends nothing is closed after idle_timeout_s; one that keeps
// talking stays, and the module hears of the close as of any other.
TEST_F(ClientLimits, SilentClientIsClosedAfterTheIdleTimeout) {
  Start("idle_timeout_s = 1\n");
  LineClient watcher, silent;
  ASSERT_TRUE(watcher.Connect(port_));
  ASSERT_EQ(Ask(watcher, "watch"), "OK");
  ASSERT_TRUE(silent.Connect(port_));
  ASSERT_EQ(watcher.ReadLine().rfind("EVENT accept 2 ", 0), 0u);
  // Talking every 200 ms for 2.5 s: the silent one goes meanwhile.
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  std::string events;
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2500)) {
    const std::string reply = Ask(watcher, "ping");
    if (reply.rfind("EVENT close 2 ", 0) == 0) {
      events = reply;
      ASSERT_EQ(watcher.ReadLine(), "OK pong");
    } else {
      ASSERT_EQ(reply, "OK pong");
    }
    if (!closed) closed = ClosedWithin(silent.fd(), std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(events.rfind("EVENT close 2 127.0.0.1 ", 0), 0u) << events;
  EXPECT_EQ(Ask(watcher, "ping"), "OK pong");
  EXPECT_NE(server_.Output().find("(CClientFront::CloseIdleClients) client idle for 1 s, closed: "
                                  "127.0.0.1:"),
            std::string::npos)
      << server_.Output();
}

// Past max_clients_per_address an address's connections are closed at
// their accept; once one of its clients goes, the next is taken again.
TEST_F(ClientLimits, OneAddressGetsItsShareOfConnections) {
  Start("max_clients_per_address = 2\n");
  LineClient first, second, third, fourth;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(second.Connect(port_));
  ASSERT_EQ(Ask(first, "ping"), "OK pong");
  ASSERT_EQ(Ask(second, "ping"), "OK pong");
  ASSERT_TRUE(third.Connect(port_));
  EXPECT_TRUE(ClosedWithin(third.fd(), std::chrono::milliseconds(5000)));
  EXPECT_EQ(Ask(first, "ping"), "OK pong");
  first.Close();
  // The close reaches the server before the next accept, or the next
  // attempt is turned away too; a few attempts are bounded.
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    LineClient next;
    ASSERT_TRUE(next.Connect(port_));
    admitted = Ask(next, "ping") == "OK pong";
  }
  EXPECT_TRUE(admitted);
  EXPECT_NE(server_.Output().find("WARN, (CWorkshop::on_accept) client refused, 2 clients from "
                                  "its address already: 127.0.0.1:"),
            std::string::npos);
}

// A flood of empty lines: the first lines of each second are logged with
// their text, the rest are counted in one line a second, in the log file
// and in the echo.
TEST_F(ClientLimits, EmptyLinesAreCountedNotLoggedEach) {
  Start("");
  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  std::string burst;
  for (int i = 0; i < 100000; ++i) burst += "\r\n";
  ASSERT_TRUE(client.Send(burst));
  ASSERT_EQ(Ask(client, "ping"), "OK pong");
  ASSERT_TRUE(server_.WaitForOutput("ERROR, (CWorkshop::ProcessMsg) suppressed "))
      << server_.Output().substr(0, 4000);
  const std::string output = server_.Output();
  size_t each = 0;
  for (size_t at = output.find("(CWorkshop::ProcessMsg) error msg:"); at != std::string::npos;
       at = output.find("(CWorkshop::ProcessMsg) error msg:", at + 1)) {
    ++each;
  }
  // 20 a second, and the burst took a few seconds at most.
  EXPECT_GE(each, 20u);
  EXPECT_LE(each, 200u);
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(run_.File("log"))) {
    std::string text;
    testing_support::ReadFile(entry.path().string(), &text);
    log += text;
  }
  EXPECT_LT(log.size(), 200000u);
}

}  // namespace
