// [console] connect_allow in the built server: the module's connections and
// HTTP requests reach the listed blocks only, and a host name is judged by
// the addresses it resolves to (through a name server of the test's own).
// 127.0.0.2 stands for "outside": it is loopback, but not in the list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/fake_name_server.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FakeNameServer;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ScopedFd;
using testing_support::ServerProcess;

// A listening socket on 127.0.0.2 at a free port; -1 on failure.
int ListenOutside(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Nobody connected to the listener (a connection would be waiting there).
bool NoneWaiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 200) == 0;
}

TEST(ConnectAllowProcess, InsideOutsideAndHostNames) {
  FakeNameServer names(FakeNameServer::Mode::kAnswer,
                       {{"near.workshop.test", "127.0.0.1"}, {"far.workshop.test", "127.0.0.2"}});
  ASSERT_TRUE(names.valid());
  RunDir run(testing_support::BinDir() + "/event_logic.so");
  run.Write("resolv.conf", names.ResolvConf());
  // The child inherits it; each test runs in a process of its own.
  setenv("WORKSHOP_RESOLV_CONF", run.File("resolv.conf").c_str(), 1);
  run.Write("res/class_define.xml",
            "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n");
  run.Write("res/line.xml", "<object><property Name=\"ID\" DataType=\"string\"/></object>\n");
  int inside_port = 0, outside_port = 0;
  ScopedFd inside(testing_support::ListenLoopback(&inside_port));
  ScopedFd outside(ListenOutside(&outside_port));
  ASSERT_GE(inside.get(), 0);
  ASSERT_GE(outside.get(), 0);

  ServerProcess server;
  const int port = testing_support::StartOnFreePort(&server, run, [&](int p) {
    return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(p) +
           "\n[registration service]\naddr = 127.0.0.1\nport = " +
           std::to_string(testing_support::FreeLoopbackPort()) +
           "\n[resource]\npath = res\n[console]\nconnect_allow = 127.0.0.1/32:" +
           std::to_string(inside_port) + ", 10.0.0.0/8\n";
  });
  ASSERT_GT(port, 0) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  auto ask = [&](const std::string& request) {
    return client.Send(request + "\r\n") ? client.ReadLine() : "<send failed>";
  };
  ASSERT_EQ(ask("watch"), "OK");
  const std::string in = std::to_string(inside_port), out = std::to_string(outside_port);

  // Inside, by number and by name: connected.
  for (const std::string host : {"127.0.0.1", "near.workshop.test"}) {
    const std::string reply = ask("connect " + host + " " + in);
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    EXPECT_EQ(client.ReadLine(), "EVENT connect " + reply.substr(3) + " " + host + " " + in + " 1");
  }
  // The listed address on a port not listed: refused.
  EXPECT_EQ(ask("connect 127.0.0.1 " + out), "ERR connect failed");
  // Outside by number: refused at once; by name: the lookup's answer is
  // outside, so the connect fails without a packet to it.
  EXPECT_EQ(ask("connect 127.0.0.2 " + out), "ERR connect failed");
  const std::string reply = ask("connect far.workshop.test " + out);
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  EXPECT_EQ(client.ReadLine(),
            "EVENT connect " + reply.substr(3) + " far.workshop.test " + out + " 0");
  // HTTP to the outside address: no connection either.
  EXPECT_EQ(ask("http http://127.0.0.2:" + out + "/x"),
            "EVENT http get 0 http://127.0.0.2:" + out + "/x ");
  EXPECT_EQ(client.ReadLine(), "ERR http failed: no answer");
  EXPECT_TRUE(NoneWaiting(outside.get()));
  EXPECT_EQ(ask("ping"), "OK pong");
  const std::string output = server.Output();
  EXPECT_NE(output.find("address not allowed: far.workshop.test is 127.0.0.2"), std::string::npos)
      << output;
  EXPECT_NE(output.find("CWorkshop::HttpRequest) address not allowed: 127.0.0.2:" + out),
            std::string::npos);
}

// A list that is not one stops the start, rather than allowing anything.
TEST(ConnectAllowProcess, ABadListFailsTheStart) {
  RunDir run(testing_support::BinDir() + "/event_logic.so");
  run.Write("res/class_define.xml", "<classes/>\n");
  ServerProcess server;
  const int port = testing_support::StartOnFreePort(
      &server, run,
      [](int p) {
        return "[outer]\naddr = 127.0.0.1\nport = " + std::to_string(p) +
               "\n[resource]\npath = res\n[console]\nconnect_allow = 10.0.0.0/33\n";
      },
      "server started failed", std::chrono::milliseconds(5000));
  EXPECT_GT(port, 0);
  EXPECT_NE(server.Output().find("not an address block with an optional port: 10.0.0.0/33"),
            std::string::npos)
      << server.Output();
}

}  // namespace
