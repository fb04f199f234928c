// workshop-peers as the workshop meets it: framed answers on both ports and
// one printed line per step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "network/frame_codec.h"
#include "network/s2s.pb.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::ServerProcess;
using testing_support::TempDir;

// An id of -1 means that no frame arrived, so a test that compares the id also catches a timeout
// or a closed connection.
struct Frame {
  int id = -1;
  std::string body;
};

// A blocking loopback client of the framed links, with bounded reads.
class FrameClient {
 public:
  ~FrameClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(int port) {
    fd_ = testing_support::ConnectLoopback(port);
    return fd_ >= 0;
  }
  bool Send(int msg_id, const google::protobuf::MessageLite& msg) {
    return SendRaw(frame_codec::Encode(msg_id, msg.SerializeAsString()));
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a false return; without it SIGPIPE
  // could kill the test program. A partial write also counts as failure.
  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next frame, or id -1 after 5 s or when the peer closed.
  Frame Read() {
    // Cuts from the buffered bytes before touching the socket, because one recv may bring several
    // frames, or only part of one. The 5 s bound applies to each wait, so it starts again whenever
    // bytes arrive.
    for (;;) {
      Frame frame;
      if (frame_codec::Cut(&pending_, &frame.id, &frame.body)) return frame;
      pollfd p{fd_, POLLIN, 0};
      char buffer[4096];
      if (poll(&p, 1, 5000) <= 0) return Frame();
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return Frame();
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet cut into a frame; they carry over from one Read to the next.
  std::string pending_;
};

class PeersTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose free ports, so the real ones have to be taken from the process
  // output once it has started. The second line has a negative id, which must be taken as a value
  // and not as an option.
  void SetUp() override {
    ASSERT_TRUE(testing_support::StartPeers(&peers_, dir_.path(),
                                            {"--reg-port", "0", "--manager-port", "0", "--line",
                                             "4", "line4.xml", "--line", "-2", "other.xml"}))
        << peers_.Output();
    reg_port_ = testing_support::ListeningPort(peers_.Output(), "registration");
    manager_port_ = testing_support::ListeningPort(peers_.Output(), "manager");
    ASSERT_GT(reg_port_, 0);
    ASSERT_GT(manager_port_, 0);
  }

  // Declared before peers_ so that it is destroyed after it: the process object goes first, then
  // the directory it was started in.
  TempDir dir_;
  ServerProcess peers_;
  int reg_port_ = 0;
  int manager_port_ = 0;
};

TEST_F(PeersTest, RegistrationReportsTheManagerAndRemembersStates) {
  FrameClient reg;
  ASSERT_TRUE(reg.Connect(reg_port_));
  s2s::GetStateRequest query;
  query.set_name("workshop_manage");
  ASSERT_TRUE(reg.Send(s2s::GetState_Request, query));
  Frame answer = reg.Read();
  ASSERT_EQ(answer.id, s2s::GetState_Response);
  s2s::GetStateResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.body));
  // Compared as exact text, so key order and spacing matter too. The port is the one the manager
  // really listens on, not the 0 from the command line.
  EXPECT_EQ(response.val(),
            "{\"addr\":\"127.0.0.1\",\"des\":\"\",\"port\":" + std::to_string(manager_port_) +
                ",\"result\":1,\"state\":\"OPEN\"}");

  query.set_name("someone_else");
  ASSERT_TRUE(reg.Send(s2s::GetState_Request, query));
  answer = reg.Read();
  ASSERT_TRUE(response.ParseFromString(answer.body));
  // An unknown name still gets an answer, with result 0. ParseFromString clears the message first,
  // so nothing of the earlier response is left in it.
  EXPECT_NE(response.val().find("\"result\":0"), std::string::npos) << response.val();

  s2s::SetStateRequest report;
  report.set_val("{\"addr\":\"\",\"port\":0,\"server\":\"workshop\",\"state\":\"OPEN\"}\n");
  ASSERT_TRUE(reg.Send(s2s::SetState_Request, report));
  EXPECT_EQ(reg.Read().id, s2s::SetState_Response);
  // The reply and the printed line reach the test by different routes, so the output is waited for
  // instead of being read once.
  EXPECT_TRUE(peers_.WaitForOutput("SetState_Request state=OPEN val={\"addr\":\"\",\"port\":0,"))
      << peers_.Output();
}

TEST_F(PeersTest, ManagerHandsOutItsLinesAndEchoesCustomMessages) {
  FrameClient manager;
  ASSERT_TRUE(manager.Connect(manager_port_));
  // Written by hand to pin the wire bytes independently of Encode and the request class. The
  // length counts 8 bytes besides the body: 13 for these 5 bytes, and 12 for the 4 of "ping"
  // below. The output check further down expects this body to be read as server_id=9.
  ASSERT_TRUE(manager.SendRaw(frame_codec::Header(13, s2s::LoadLine_Request) +
                              std::string("\x15\x09\x00\x00\x00", 5)));
  Frame frame = manager.Read();
  ASSERT_EQ(frame.id, s2s::LoadLine_Response);
  s2s::LoadLineResponse lines;
  ASSERT_TRUE(lines.ParseFromString(frame.body));
  ASSERT_EQ(lines.line_size(), 2);
  EXPECT_EQ(lines.line(0).id(), 4);
  EXPECT_EQ(lines.line(0).config(), "line4.xml");
  EXPECT_EQ(lines.line(1).id(), -2);

  // The keep-alive gets no answer: the next frame read must already be the response to the custom
  // message.
  ASSERT_TRUE(manager.SendRaw(frame_codec::Header(12, 1) + "ping"));
  s2s::LogicCustomRequest custom;
  custom.set_cmd(42);
  custom.set_msg("hello manager");
  ASSERT_TRUE(manager.Send(s2s::Logic_Custom_Request, custom));
  frame = manager.Read();
  ASSERT_EQ(frame.id, s2s::Logic_Custom_Response);
  s2s::LogicCustomResponse echo;
  ASSERT_TRUE(echo.ParseFromString(frame.body));
  EXPECT_EQ(echo.cmd(), 42u);
  EXPECT_EQ(echo.msg(), "hello manager");

  s2s::SaveDataRequest save;
  save.set_uid("gearbox7");
  // The value ends in a real newline, which the printed line must show as a backslash and an n, so
  // that the step stays on one line.
  save.set_val("{\"Step\":3}\n");
  save.set_logic_val("done");
  ASSERT_TRUE(manager.Send(s2s::SaveObject_Request, save));
  EXPECT_EQ(manager.Read().id, s2s::SaveObject_Response);
  // One snapshot serves the three checks below, so the line for the save must already be printed
  // when its response has been read.
  const std::string out = peers_.Output();
  EXPECT_NE(out.find("LoadLine_Request server_id=9 -> 2 line(s) 4:line4.xml -2:other.xml\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("keep-alive ping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SaveObject_Request uid=gearbox7 val={\"Step\":3}\\n logic_val=done\n"),
            std::string::npos)
      << out;

  // A frame whose length cannot be right ends that connection only.
  ASSERT_TRUE(manager.SendRaw(frame_codec::Header(3, 0)));
  // A length of 3 is less than the 8 that even an empty body needs. Since -1 can also mean a
  // timeout, the printed reason is checked as well.
  EXPECT_EQ(manager.Read().id, -1);
  EXPECT_TRUE(peers_.WaitForOutput("(frame length out of range: 3)")) << peers_.Output();
  FrameClient again;
  EXPECT_TRUE(again.Connect(manager_port_));
}

// With --own-line each workshop gets a line whose id is its server id,
// after the lines every workshop gets.
TEST(PeersOwnLine, EachWorkshopGetsItsOwnLine) {
  TempDir dir;
  ServerProcess peers;
  ASSERT_TRUE(testing_support::StartPeers(&peers, dir.path(),
                                          {"--reg-port", "0", "--manager-port", "0", "--line",
                                           "4", "line4.xml", "--own-line", "line1.xml"}))
      << peers.Output();
  const int manager_port = testing_support::ListeningPort(peers.Output(), "manager");
  for (uint32_t server_id : {9u, 12u}) {
    FrameClient manager;
    ASSERT_TRUE(manager.Connect(manager_port));
    s2s::LoadLineRequest request;
    request.set_server_id(server_id);
    ASSERT_TRUE(manager.Send(s2s::LoadLine_Request, request));
    const Frame frame = manager.Read();
    ASSERT_EQ(frame.id, s2s::LoadLine_Response);
    s2s::LoadLineResponse lines;
    ASSERT_TRUE(lines.ParseFromString(frame.body));
    ASSERT_EQ(lines.line_size(), 2);
    EXPECT_EQ(lines.line(0).id(), 4);
    EXPECT_EQ(lines.line(1).id(), static_cast<int>(server_id));
    EXPECT_EQ(lines.line(1).config(), "line1.xml");
  }
  EXPECT_TRUE(peers.WaitForOutput("server_id=12 -> 2 line(s) 4:line4.xml 12:line1.xml\n"))
      << peers.Output();
}

TEST(PeersOptions, BadCommandLinesAreRefusedWithTheUsage) {
  // In order: a port above 65535, a line without its file name, a line id that is not a number,
  // and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"--reg-port", "70000"}, {"--line", "1"}, {"--line", "x", "a.xml"}, {"--verbose"}};
  for (const std::vector<std::string>& args : cases) {
    TempDir dir;
    ServerProcess peers;
    ASSERT_TRUE(peers.Start(testing_support::BinDir() + "/workshop-peers", dir.path(), args));
    // Waits for the process to end by itself, so Output below holds what it printed before exiting
    // with status 2.
    EXPECT_EQ(peers.WaitExit(), 2) << args[0];
    EXPECT_NE(peers.Output().find("usage: workshop-peers"), std::string::npos) << args[0];
  }
}

}  // namespace
