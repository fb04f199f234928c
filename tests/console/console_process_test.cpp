// The console module in the built server, driven by line clients over
// loopback, as a user would with a terminal client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

class ConsoleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Write("res/class_define.xml",
               "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
    run_.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
    port_ = testing_support::StartOnFreePort(&server_, run_, [](int port) {
      return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(port) +
             "\n[resource]\npath = res\n";
    });
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
  }

  // Sends one request and gives the next line that arrives.
  std::string Ask(LineClient& client, const std::string& request) {
    if (!client.Send(request + "\r\n")) return "<send failed>";
    return client.ReadLine();
  }

  RunDir run_{testing_support::BinDir() + "/event_logic.so"};
  ServerProcess server_;
  LineClient client_;
  int port_ = 0;
};

TEST_F(ConsoleProcess, RequestsBeforeAnyLine) {
  const struct {
    const char* request;
    std::string reply;
  } cases[] = {
      {"ping", "OK pong"},
      {"respath", "OK " + run_.path() + "/res"},
      {"lineid press", "OK -1"},
      {"create press.xml", "ERR create failed"},
      {"geti press hp", "OK 0"},
      {"sets press label  two  words", "ERR sets failed"},
      {"order ORD 5", "OK ORD_5_1"},
      {"order ORD 5", "OK ORD_5_2"},
      {"hastimer t", "OK 0"},
      {"custom 5 no manager yet", "ERR custom failed"},
      {"send 77 x", "ERR send failed"},
      // Id 1 is this very client: not a connection of the module.
      {"disconnect 1", "ERR disconnect failed"},
      {"connect 127.0.0.1 0", "ERR connect failed"},
      {"trace hello  world", "OK"},
      {"seti press hp x", "ERR seti usage: seti <name> <attr> <int>"},
      {"nonsense", "ERR nonsense unknown command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(client_, c.request), c.reply) << c.request;
  }
  EXPECT_TRUE(server_.WaitForOutput("INFO, (COperateCore::Trace) hello  world "))
      << server_.Output();
  EXPECT_NE(server_.Output().find(
                "ERROR, (COperateCore::CreateFromConfig) no line loaded yet, config:press.xml"),
            std::string::npos);
}

TEST_F(ConsoleProcess, WatchersSeeClientsAndReachThem) {
  ASSERT_EQ(Ask(client_, "watch"), "OK");
  LineClient other;
  ASSERT_TRUE(other.Connect(port_));
  const std::string peer = "2 127.0.0.1 " + std::to_string(LocalPort(other.fd()));
  EXPECT_EQ(client_.ReadLine(), "EVENT accept " + peer);

  EXPECT_EQ(Ask(client_, "send 2 hello  there"), "OK");
  EXPECT_EQ(other.ReadLine(), "hello  there");
  // The other client does not watch: it gets replies only.
  EXPECT_EQ(Ask(other, "ping"), "OK pong");

  other.Close();
  EXPECT_EQ(client_.ReadLine(), "EVENT close " + peer);
  EXPECT_EQ(Ask(client_, "send 2 gone"), "ERR send failed");
}

TEST_F(ConsoleProcess, TimersHttpAndConnectionsReportEvents) {
  ASSERT_EQ(Ask(client_, "watch"), "OK");
  ASSERT_EQ(Ask(client_, "timer t1 job7 100 1"), "OK");
  const std::string event = client_.ReadLine(std::chrono::milliseconds(5000));
  EXPECT_EQ(event.rfind("EVENT timer t1 job7 ", 0), 0u) << event;
  EXPECT_EQ(Ask(client_, "hastimer t1"), "OK 0");

  ASSERT_TRUE(client_.Send("http file:///etc/passwd\r\n"));
  std::string lines;
  ASSERT_TRUE(client_.ReadLines(2, &lines));
  EXPECT_EQ(lines, "EVENT http get 0 file:///etc/passwd \nERR http failed");

  int closed_port = 0;
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&closed_port));
  ASSERT_GE(closed.get(), 0);
  const std::string reply = Ask(client_, "connect 127.0.0.1 " + std::to_string(closed_port));
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  EXPECT_EQ(client_.ReadLine(), "EVENT connect " + reply.substr(3) + " 127.0.0.1 " +
                                    std::to_string(closed_port) + " 1");
}

#ifndef WORKSHOP_SANITIZED
// SIGTERM is how the server is stopped. Every order id a client was given is
// on disk afterwards, so the next start never hands it out again.
TEST_F(ConsoleProcess, OrderIdsHandedOutSurviveATermination) {
  constexpr int kDrawn = 1000;
  std::string burst;
  for (int i = 0; i < kDrawn; ++i) burst += "order ORD 5\r\n";
  ASSERT_TRUE(client_.Send(burst));
  std::string replies;
  ASSERT_TRUE(client_.ReadLines(kDrawn, &replies)) << replies.size();
  ASSERT_NE(replies.find("OK ORD_5_" + std::to_string(kDrawn)), std::string::npos);
  server_.Signal(SIGTERM);
  ASSERT_EQ(server_.WaitExit(std::chrono::milliseconds(30000)), 1) << server_.Output();

  std::string text;
  ASSERT_TRUE(testing_support::ReadFile(run_.File("order_id/Order.file"), &text));
  EXPECT_EQ(text, "{\"Order\":[{\"index\":" + std::to_string(kDrawn) +
                      ",\"line_id\":5,\"prefix\":\"ORD\"}]}\n");
  EXPECT_FALSE(std::filesystem::exists(run_.File("order_id/.writing")));
}
#endif

}  // namespace
