// The console's accounts in the built server: a users file made with
// `workshop --hash-password`, logins over the client port, the role each
// account reaches, the connection closed after ten failures, no password in
// the log, and the protected mode of a listener beyond loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;

constexpr char kPassword[] = "correct horse";

class AccessProcess : public ::testing::Test {
 protected:
  void Start(const std::string& addr, const std::string& console_section) {
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
    port_ = testing_support::StartOnFreePort(&server_, run_, [&](int port) {
      return "[outer]\naddr = " + addr + "\nport = " + std::to_string(port) +
             "\n[registration service]\naddr = 127.0.0.1\nport = " +
             std::to_string(testing_support::FreeLoopbackPort()) + "\n[resource]\npath = res\n" +
             console_section;
    });
    ASSERT_GT(port_, 0) << server_.Output();
  }

  // The users file line the server's own command prints for `user`.
  std::string HashLine(const std::string& user, const std::string& role,
                       const std::string& password) {
    const std::string out = run_.File("hash_" + user);
    const std::string command = "printf '%s\\n' '" + password + "' | '" +
                                testing_support::BinDir() + "/workshop' --hash-password " + user +
                                " " + role + " >'" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string line;
    testing_support::ReadFile(out, &line);
    std::filesystem::remove(out);
    return line;
  }

  std::string Ask(LineClient& client, const std::string& request) {
    if (!client.Send(request + "\r\n")) return "<send failed>";
    return client.ReadLine();
  }

  // Everything the server wrote: its output and its log files.
  std::string AllLogs() const {
    std::string all = server_.Output();
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_.File("log"), ec)) {
      std::string text;
      if (entry.is_regular_file() && testing_support::ReadFile(entry.path().string(), &text)) {
        all += text;
      }
    }
    return all;
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  int port_ = 0;
};

// True once the peer has closed the connection (within the limit).
bool ClosedByPeer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return n == 0;
  }
  return false;
}

TEST_F(AccessProcess, AccountsRolesAndFailures) {
  run_.Write("users", HashLine("olga", "operate", kPassword) + HashLine("rita", "read", "r3ad"));
  chmod(run_.File("users").c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1", "[console]\nusers = " + run_.File("users") + "\n"));

  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_EQ(Ask(client, "ping"), "OK pong");
  EXPECT_EQ(Ask(client, "info"), "ERR info not allowed");
  EXPECT_EQ(Ask(client, "auth olga wrong"), "ERR auth failed");
  EXPECT_EQ(Ask(client, "auth nobody wrong"), "ERR auth failed");
  EXPECT_EQ(Ask(client, std::string("auth olga ") + kPassword), "OK");
  EXPECT_EQ(Ask(client, "hastimer t"), "OK 0");
  EXPECT_EQ(Ask(client, "timer t 1 1000 1"), "OK");
  EXPECT_EQ(Ask(client, "connect 127.0.0.1 9"), "ERR connect not allowed");

  LineClient reader;
  ASSERT_TRUE(reader.Connect(port_));
  EXPECT_EQ(Ask(reader, "auth rita r3ad"), "OK");
  EXPECT_EQ(Ask(reader, "hastimer t"), "OK 1");
  EXPECT_EQ(Ask(reader, "deltimer t"), "ERR deltimer not allowed");

  // The tenth failure is answered, then the connection ends.
  LineClient guesser;
  ASSERT_TRUE(guesser.Connect(port_));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Ask(guesser, "auth olga guess" + std::to_string(i)), "ERR auth failed");
  }
  EXPECT_TRUE(ClosedByPeer(guesser.fd()));
  EXPECT_EQ(Ask(client, "ping"), "OK pong");

  ASSERT_TRUE(testing_support::WaitFor([&] {
    return AllLogs().find("auth failed, user:olga, addr:127.0.0.1") != std::string::npos;
  }));
  const std::string logs = AllLogs();
  for (const char* secret : {kPassword, "r3ad", "guess", "wrong"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
  }
}

// Bound to every address with no users file, the console answers only
// ping, help and auth, and says why once at the start.
TEST_F(AccessProcess, ProtectedModeBeyondLoopback) {
  ASSERT_NO_FATAL_FAILURE(Start("0.0.0.0", ""));
  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_EQ(Ask(client, "ping"), "OK pong");
  EXPECT_EQ(Ask(client, "info"), "ERR protected: no users configured, see docs/security.md");
  EXPECT_EQ(Ask(client, "connect 127.0.0.1 9"),
            "ERR protected: no users configured, see docs/security.md");
  EXPECT_EQ(Ask(client, "auth admin admin"), "ERR auth failed");
  const std::string output = server_.Output();
  const size_t first = output.find("protected mode: the client listener is bound to 0.0.0.0");
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find("protected mode", first + 1), std::string::npos);
  EXPECT_NE(output.rfind("WARN", first), std::string::npos);
}

}  // namespace
