// The console module in the built server, driven by line clients over
// loopback, as a user would with a terminal client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    port_ = testing_support::StartMinimalServer(&server_, run_);
    ASSERT_GT(port_, 0) << server_.Output();
    ASSERT_TRUE(client_.Connect(port_));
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
      {"lineid press", "ERR lineid no line loaded"},
      {"create press.xml", "ERR create failed: no line loaded"},
      {"geti press hp", "ERR geti no line loaded"},
      {"sets press label  two  words", "ERR sets failed: no line loaded"},
      {"order ORD 5", "OK ORD_5_1"},
      {"order ORD 5", "OK ORD_5_2"},
      {"hastimer t", "OK 0"},
      {"custom 5 no manager yet", "ERR custom failed"},
      {"send 77 x", "ERR send failed: no such client"},
      // Id 1 is this very client: not a connection of the module.
      {"disconnect 1", "ERR disconnect failed"},
      {"connect 127.0.0.1 0", "ERR connect failed: bad port"},
      {"trace hello  world", "OK"},
      {"seti press hp x", "ERR seti usage: seti <name> <attr> <int>"},
      {"nonsense", "ERR nonsense unknown command"},
      {"info x", "ERR info usage: info"},
      {"sub press", "ERR sub no line loaded"},
      {"sub *", "ERR sub no line loaded"},
      {"unsub *", "ERR unsub not subscribed"},
      {"list", "OK 0"},
      {"attrs press", "ERR attrs no line loaded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_.Ask(c.request), c.reply) << c.request;
  }
  EXPECT_TRUE(server_.WaitForOutput("INFO, (COperateCore::Trace) hello  world "))
      << server_.Output();
  EXPECT_NE(server_.Output().find(
                "ERROR, (COperateCore::CreateFromConfig) no line loaded yet, config:press.xml"),
            std::string::npos);
}

TEST_F(ConsoleProcess, InfoCountsWhatPassed) {
  const std::string first = client_.Ask("info");
  // The server has not yet met its manager: no line, state unknown.
  const size_t state = first.find(
      " state=unknown lines= objects= clients=1 timers=0 requests=1 "
      "bytes_in=6 bytes_out=0 writer_queued=");
  EXPECT_EQ(first.rfind("OK uptime_ms=", 0), 0u) << first;
  EXPECT_NE(state, std::string::npos) << first;
  const std::string end =
      " writer_dropped=0 feed_changes=0 feed_delivered=0 feed_coalesced=0 writer_holding=0 "
      "writer_holds=0 writer_held_ms=0 journal_bytes=0 journal_unwritten=0 files_behind=0 "
      "journal_age_ms=0 files_age_ms=0 writer_accepted=0 writer_durable=0 writer_failures=0";
  ASSERT_GT(first.size(), end.size()) << first;
  EXPECT_EQ(first.substr(first.size() - end.size()), end) << first;

  ASSERT_EQ(client_.Ask("timer t1 x 60000 0"), "OK");
  const std::string second = client_.Ask("info");
  // The first reply and its CR LF went out; three requests came in.
  EXPECT_NE(second.find(" timers=1 requests=3 bytes_in=32 bytes_out=" +
                        std::to_string(first.size() + 2 + 4) + " "),
            std::string::npos)
      << second;
}

TEST_F(ConsoleProcess, WatchersSeeClientsAndReachThem) {
  ASSERT_EQ(client_.Ask("watch"), "OK");
  LineClient other;
  ASSERT_TRUE(other.Connect(port_));
  const std::string peer = "2 127.0.0.1 " + std::to_string(LocalPort(other.fd()));
  EXPECT_EQ(client_.ReadLine(), "EVENT accept " + peer);

  EXPECT_EQ(client_.Ask("send 2 hello  there"), "OK");
  EXPECT_EQ(other.ReadLine(), "hello  there");
  // The other client does not watch: it gets replies only.
  EXPECT_EQ(other.Ask("ping"), "OK pong");

  other.Close();
  EXPECT_EQ(client_.ReadLine(), "EVENT close " + peer);
  EXPECT_EQ(client_.Ask("send 2 gone"), "ERR send failed: no such client");
}

TEST_F(ConsoleProcess, TimersHttpAndConnectionsReportEvents) {
  ASSERT_EQ(client_.Ask("watch"), "OK");
  ASSERT_EQ(client_.Ask("timer t1 job7 100 1"), "OK");
  const std::string event = client_.ReadLine(std::chrono::milliseconds(5000));
  EXPECT_EQ(event.rfind("EVENT timer t1 job7 ", 0), 0u) << event;
  EXPECT_EQ(client_.Ask("hastimer t1"), "OK 0");

  // Refused before any transfer, so no event follows.
  EXPECT_EQ(client_.Ask("http file:///etc/passwd"), "ERR http failed: not an http or https URL");
  std::string lines;

  int closed_port = 0;
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&closed_port));
  ASSERT_GE(closed.get(), 0);
  const std::string reply = client_.Ask("connect 127.0.0.1 " + std::to_string(closed_port));
  ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
  EXPECT_EQ(client_.ReadLine(), "EVENT connect " + reply.substr(3) + " 127.0.0.1 " +
                                    std::to_string(closed_port) + " 0");
}

// A listener that takes the connection and never answers holds only its own
// transfers: every other client is served at once meanwhile, the replies
// come at once, and the results follow as events in the order requested,
// even where a later request failed first.
TEST_F(ConsoleProcess, HttpToASilentListenerBlocksNobody) {
  int silent_port = 0;
  const testing_support::ScopedFd silent(testing_support::ListenLoopback(&silent_port));
  ASSERT_GE(silent.get(), 0);
  int closed_port = 0;
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&closed_port));
  ASSERT_GE(closed.get(), 0);
  const std::string slow = "http://127.0.0.1:" + std::to_string(silent_port) + "/";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/r";
  ASSERT_EQ(client_.Ask("watch"), "OK");
  LineClient other;
  ASSERT_TRUE(other.Connect(port_));
  ASSERT_EQ(client_.ReadLine().rfind("EVENT accept 2 ", 0), 0u);

  std::string burst;
  for (int i = 0; i < 3; ++i) burst += "http " + slow + std::to_string(i) + "\r\n";
  burst += "http " + refused + "\r\n";
  for (int i = 0; i < 6; ++i) burst += "http " + slow + "x\r\n";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_.Send(burst));
  std::string replies;
  ASSERT_TRUE(client_.ReadLines(10, &replies));
  // Four in flight per client; the rest are refused, not queued.
  EXPECT_EQ(replies,
            "OK\nOK\nOK\nOK\nERR http failed: busy\nERR http failed: busy\nERR http failed: "
            "busy\nERR http failed: busy\nERR http failed: busy\nERR http failed: busy");
  // The transfers end by their 1 s timeout; until then, and after, the
  // other client's pings come back at once.
  std::chrono::milliseconds worst(0);
  while (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(1500)) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(other.Ask("ping"), "OK pong");
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - asked));
  }
  EXPECT_LT(worst.count(), 100);
  std::string events;
  ASSERT_TRUE(client_.ReadLines(4, &events, std::chrono::milliseconds(5000)));
  EXPECT_EQ(events, "EVENT http get 0 " + slow + "0 \nEVENT http get 0 " + slow +
                        "1 \nEVENT http get 0 " + slow + "2 \nEVENT http get 0 " + refused + " ");
  // Slots free again once the results are out.
  EXPECT_EQ(client_.Ask("http " + refused), "OK");
  EXPECT_EQ(client_.ReadLine(), "EVENT http get 0 " + refused + " ");
}

// SIGTERM is how the server is stopped. Every order id a client was given is
// on disk afterwards, so the next start never hands it out again.
TEST_F(ConsoleProcess, OrderIdsHandedOutSurviveATermination) {
  constexpr int kDrawn = 1500;  // the file's mark is 2000 before the stop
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
  EXPECT_FALSE(std::filesystem::exists(run_.File("order_id/.marking")));
}

// A small file system of the test's own: a tmpfs mounted on a temporary
// directory, when the test may mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Takes every free byte with one file.
  void Fill() const {
    std::FILE* file = std::fopen(File("filler").c_str(), "wb");
    if (file == nullptr) return;
    const std::string chunk(1 << 16, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fclose(file);
  }
  void Free() const { std::remove(File("filler").c_str()); }

 private:
  testing_support::TempDir dir_;
  bool mounted_ = false;
};

// A full disk is reported with the system's reason, refuses the order ids it
// cannot make durable, recovers once there is room, and takes no dump that
// would not fit.
TEST(ConsoleFullDisk, IsReportedAndRecovers) {
  // Room for the executable and the module (together over 40 MiB in a
  // sanitizer build); the test fills the rest.
  SmallDisk disk("size=128m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here; the full disk is not tried";
  namespace fs = std::filesystem;
  const std::string run = disk.File("run");
  fs::create_directories(run + "/res");
  for (const char* sub : {"log", "cache_obj", "order_id"}) fs::create_directory(run + "/" + sub);
  fs::copy_file(testing_support::BinDir() + "/workshop", run + "/workshop");
  fs::copy_file(testing_support::BinDir() + "/event_logic.so", run + "/event_logic.so");
  const int port = testing_support::FreeLoopbackPort();
  std::ofstream(run + "/workshop.ini")
      << "[outer]\naddr = 127.0.0.1\nport = " << port << "\n[resource]\npath = res\n";
  std::ofstream(run + "/res/class_define.xml")
      << "<classes><class id=\"Line\" type=\"TYPE_LINE\" path=\"line.xml\"/></classes>\n";
  std::ofstream(run + "/res/line.xml")
      << "<object><property Name=\"ID\" DataType=\"string\"/></object>\n";

  ServerProcess server;
  ASSERT_TRUE(server.Start(run + "/workshop", run));
  ASSERT_TRUE(server.WaitForOutput("server started successfully")) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  disk.Fill();

  auto ask = [&](const std::string& request) {
    return client.Send(request + "\r\n") ? client.ReadLine() : "<send failed>";
  };
  EXPECT_EQ(ask("order ORD 5"), "ERR order failed");
  EXPECT_TRUE(
      server.WaitForOutput("ERROR, (COrderId::GetOrderId) order file not written, "
                           "file:./order_id/Order.file,reason:No space left on device"))
      << server.Output();
  // More than the log file's last page holds.
  std::string traces;
  for (int i = 0; i < 100; ++i) traces += "trace while full " + std::string(100, 'x') + "\r\n";
  ASSERT_TRUE(client.Send(traces));
  std::string replies;
  ASSERT_TRUE(client.ReadLines(100, &replies));
  EXPECT_TRUE(server.WaitForOutput("_workshop.log was not written: No space left on device"))
      << server.Output();
  EXPECT_TRUE(server.WaitForOutput("ERROR, (CFilesManage::ProcessMsg) file not written, kind:1,"))
      << server.Output();

  disk.Free();
  EXPECT_EQ(ask("order ORD 5"), "OK ORD_5_1");
  // The hundred traces above may still hold the site's second: asked again
  // until one is past it.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    if (ask("trace room again") != "OK") return false;
    for (const auto& entry : fs::directory_iterator(run + "/log")) {
      std::string text;
      testing_support::ReadFile(entry.path().string(), &text);
      if (text.find("room again") != std::string::npos) return true;
    }
    return false;
  }));

  // Full again at the stop: the dump that would not fit is never begun.
  disk.Fill();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(30000)), 1) << server.Output();
  for (const auto& entry : fs::directory_iterator(run)) {
    EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
  }
#ifndef WORKSHOP_SANITIZED
  EXPECT_NE(server.Output().find(" was not started: "), std::string::npos) << server.Output();
#endif
}

}  // namespace
