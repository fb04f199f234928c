// The logic core's traffic with the outside on an in-process server: lines
// to clients, the module's own connections, hand-overs and custom messages
// to a manager, and HTTP requests.
#include <gtest/gtest.h>

#include <string>

#include "network/network.h"
#include "network/s2s.pb.h"
#include "tests/logic_core/core_fixture.h"
#include "tests/logic_core/peer_sockets.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::FileExists;

using LogicCoreIo = CoreFixture;

TEST_F(LogicCoreIo, SendMsgToClientAddsTheLineEnd) {
  // The core turns down a negative id itself and logs it.
  EXPECT_FALSE(core()->SendMsgToClient(-1, "x", 1));
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::SendMsgToClient) conn_id is error, conn_id:-1 "), 1);

  PeerConn client(ConnectLoopback(listen_port()));
  ASSERT_TRUE(client.valid());
  // The connection id is known only once the accept event has reached the module, which takes a
  // few rounds of the loop.
  ASSERT_TRUE(Pump([&] { return logic_.last_client > 0; }));
  ASSERT_TRUE(core()->SendMsgToClient(logic_.last_client, "hello world", 11));
  ASSERT_TRUE(core()->SendMsgToClient(logic_.last_client, "two", 3));
  ASSERT_TRUE(Pump([&] {
    client.Poll();
    // Both lines with their ends: 11 + 2 for the first and 3 + 2 for the second make 18 bytes.
    return client.data().size() >= 18;
  }));
  EXPECT_EQ(client.data(), "hello world\r\ntwo\r\n");
  // Nothing to send is refused by the engine.
  EXPECT_FALSE(core()->SendMsgToClient(logic_.last_client, "", 0));
  EXPECT_FALSE(core()->SendMsgToClient(logic_.last_client, "abc", -3));
}

// Bytes on a connection the module opened must go to the core's own handler, not to the frame
// parser of the manager link, and closing it must leave the manager link's state alone.
TEST_F(LogicCoreIo, ModuleConnectionsAreNotServerLinks) {
  TestListener peer_listener;
  const int id = core()->ConnectServer("127.0.0.1", peer_listener.port());
  ASSERT_GT(id, 0);
  const std::string connected =
      "connect " + std::to_string(id) + " 127.0.0.1 " + std::to_string(peer_listener.port()) + " 1";
  PeerConn peer;
  ASSERT_TRUE(Pump([&] {
    // The peer is accepted once and then kept. The wait needs both ends: the accepted socket and
    // the module's connect event.
    if (!peer.valid()) peer.Reset(peer_listener.Accept());
    return peer.valid() && logic_.Has(connected);
  })) << log_.Dump();

  // A frame header that would make a manager link give up, then bytes.
  ASSERT_TRUE(peer.Send(std::string("\xff\xff\xff\x7f\x01\x00\x00\x00", 8) + "junk!"));
  // The length counts the 8 header bytes and the 5 of "junk!", 13 in all: the data is dropped as
  // it came, without being read as a frame.
  const std::string dropped =
      "DEBUG, (COperateCore::on_recv_server) data dropped, conn_id:" + std::to_string(id) +
      ", len:13 ";
  ASSERT_TRUE(Pump([&] { return log_.Contains(dropped); })) << log_.Dump();
  EXPECT_FALSE(log_.Contains("on_recv_manager")) << log_.Dump();

  // Only the module's own connections can be cut through the core.
  PeerConn client(ConnectLoopback(listen_port()));
  // This id belongs to a live connection, but one a client opened, so the core must refuse to cut
  // it.
  ASSERT_TRUE(Pump([&] { return logic_.last_client > 0; }));
  EXPECT_FALSE(core()->DisconnectServer(logic_.last_client));
  EXPECT_TRUE(
      log_.Contains("WARN, (COperateCore::DisconnectServer) not a connection of the "
                    "logic module, id:" +
                    std::to_string(logic_.last_client)));

  ASSERT_TRUE(core()->DisconnectServer(id));
  // The cut reaches the peer through the loop, so the test pumps until the peer sees its end
  // close.
  ASSERT_TRUE(Pump([&] {
    peer.Poll();
    return peer.closed();
  }));
  peer.Close();
  // A status of 0 means the engine has let go of the connector, which also happens in the loop and
  // not inside DisconnectServer.
  ASSERT_TRUE(Pump([&] { return server_->network()->GetConnectorStatus(id) == 0; }));
  EXPECT_EQ(server_->links().manager_link_id(), -1);
  EXPECT_FALSE(log_.Contains("CWorkshop::on_close_manager")) << log_.Dump();
  // The id is free again; the core no longer takes it for its own.
  EXPECT_FALSE(core()->DisconnectServer(id));
}

TEST_F(LogicCoreIo, FailedConnectReachesTheModule) {
  int port = 0;
  // The descriptor stays open for the whole test, so the port cannot pass to another program that
  // might accept the connection.
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&port));
  ASSERT_GE(closed.get(), 0);
  const int id = core()->ConnectServer("127.0.0.1", port);
  // A valid id says only that the attempt has begun; the failure arrives later as an event
  // carrying the same id.
  ASSERT_GT(id, 0);
  // The flag tells the module the connection was not made.
  const std::string event =
      "connect " + std::to_string(id) + " 127.0.0.1 " + std::to_string(port) + " 0";
  ASSERT_TRUE(Pump([&] { return logic_.Has(event); })) << log_.Dump();
  // After the failure event the id is used up: the engine has no connector for it and the core no
  // longer counts it as the module's.
  EXPECT_EQ(server_->network()->GetConnectorStatus(id), 0);
  EXPECT_FALSE(core()->DisconnectServer(id));
}

TEST_F(LogicCoreIo, UnreachablePortsAreRefusedWithoutARecord) {
  // Valid ports run from 1 to 65535, so these are the values just outside and a negative one.
  // 65536 would turn into 0 if it were cut to 16 bits.
  for (const int port : {0, -1, 65536}) {
    log_.Clear();
    EXPECT_EQ(core()->ConnectServer("127.0.0.1", port), -1) << port;
    EXPECT_TRUE(
        log_.Contains("ERROR, (COperateCore::ConnectServer) invalid port, addr:127.0.0.1, "
                      "port:" +
                      std::to_string(port) + " "))
        << log_.Dump();
  }
  // No record was left behind: the next connection takes the first id.
  int port = 0;
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&port));
  EXPECT_EQ(core()->ConnectServer("127.0.0.1", port), 1);
}

// A manager on a loopback port, reached the way the registration answer
// leads the server to it.
class LogicCoreManager : public CoreFixture {
 protected:
  // Plays the manager's side of the start-up in order: the registration answer names the
  // listener's port, the server connects and asks for its lines, and the reply with one line takes
  // it to OPEN. The load acknowledgement is read here too, so each test starts with the handshake
  // behind it.
  void SetUp() override {
    CoreFixture::SetUp();
    s2s::GetStateResponse answer;
    answer.set_val("{\"addr\":\"127.0.0.1\",\"port\":" + std::to_string(listener_.port()) +
                   ",\"result\":1,\"state\":\"OPEN\"}");
    const std::string body = answer.SerializeAsString();
    ASSERT_TRUE(
        server_->links().RegisterMsgGetServerInfo(body.data(), static_cast<int>(body.size())));
    int id = 0;
    std::string frame;
    ASSERT_TRUE(Pump([&] {
      if (!manager_.valid()) manager_.Reset(listener_.Accept());
      if (manager_.valid()) manager_.Poll();
      // NextFrame fails until a whole frame has arrived, which keeps the loop turning.
      return manager_.NextFrame(&id, &frame);
    })) << log_.Dump();
    ASSERT_EQ(id, s2s::LoadLine_Request);

    s2s::LoadLineResponse lines;
    s2s::Lines* line = lines.add_line();
    line->set_id(kLine);
    line->set_config("line5.xml");
    ASSERT_TRUE(manager_.SendFrame(s2s::LoadLine_Response, lines.SerializeAsString()));
    ASSERT_TRUE(Pump([&] { return server_->State() == kStateOpen; })) << log_.Dump();
    ASSERT_TRUE(Frame(s2s::LoadLineAck_Request, &frame));
  }

  // Waits for the next frame with `msg_id`, skipping others (keep-alives).
  bool Frame(int msg_id, std::string* body) {
    int id = 0;
    return Pump([&] {
      manager_.Poll();
      // Takes every frame already received before pumping again. Frames with another id are lost,
      // so a test must wait for its frames in the order they are sent.
      while (manager_.NextFrame(&id, body)) {
        if (id == msg_id) return true;
      }
      return false;
    });
  }

  // TearDown destroys the server before these members go, so their closing is not seen by a
  // running server.
  TestListener listener_;
  PeerConn manager_;
};

TEST_F(LogicCoreManager, SaveObjRemovesTheCacheFileAndHandsTheObjectOver) {
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", "p"));
  ASSERT_TRUE(core()->SetInt("p", "hp", 12));
  // The object was made while OPEN, so its cache file is queued already; flushing proves it exists
  // before the hand-over removes it.
  FlushWriter();
  ASSERT_TRUE(FileExists(CacheFile(kLine, "p")));

  ASSERT_TRUE(core()->SaveObj("p", "to line 2"));
  std::string body;
  ASSERT_TRUE(Frame(s2s::SaveObject_Request, &body));
  s2s::SaveDataRequest request;
  ASSERT_TRUE(request.ParseFromString(body));
  EXPECT_EQ(request.uid(), "p");
  // Only saved attributes are handed over, so label is absent. hp is the value just set, though no
  // tick has run, serial was never set and is 0, and speed comes from press.xml.
  EXPECT_EQ(request.val(), "{\"ID\":\"p\",\"hp\":12,\"serial\":0,\"speed\":1.5}\n");
  EXPECT_EQ(request.logic_val(), "to line 2");
  EXPECT_TRUE(log_.Contains("INFO, (CLineFactory::SaveObject) save object:p success"));
  // The removal goes through the writer's queue as well, so the file is certain to be gone only
  // after a flush.
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(kLine, "p")));

  // Handed over, the object has no file for a later move to carry along.
  ASSERT_TRUE(core()->SetLineId("p", 9));
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(9, "p")));

  EXPECT_FALSE(core()->SaveObj("nobody", "x"));
  EXPECT_TRUE(log_.Contains("ERROR, (COperateCore::SaveObj) can not find obj:nobody,info:x"));
}

TEST_F(LogicCoreManager, CustomMessagesGoBothWays) {
  // The command is above 2147483647, the largest signed 32-bit value, so it survives only if it
  // stays unsigned all the way.
  ASSERT_TRUE(core()->SendCustomMsg(4000000000u, "to manager"));
  std::string body;
  ASSERT_TRUE(Frame(s2s::Logic_Custom_Request, &body));
  s2s::LogicCustomRequest request;
  ASSERT_TRUE(request.ParseFromString(body));
  EXPECT_EQ(request.cmd(), 4000000000u);
  EXPECT_EQ(request.msg(), "to manager");

  s2s::LogicCustomResponse response;
  response.set_cmd(7);
  response.set_msg("to module");
  ASSERT_TRUE(manager_.SendFrame(s2s::Logic_Custom_Response, response.SerializeAsString()));
  ASSERT_TRUE(Pump([&] { return logic_.Has("custom 7 to module"); }));
}

// With no manager link the message is refused at once, and the module learns this from the return
// value.
TEST_F(LogicCoreIo, SendCustomMsgWithoutManagerFails) {
  EXPECT_FALSE(core()->SendCustomMsg(1, "x"));
}

TEST_F(LogicCoreIo, HttpRequests) {
  HttpServer http;
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  int closed_port = 0;
  const testing_support::ScopedFd closed(testing_support::BindLoopback(&closed_port));
  ASSERT_GE(closed.get(), 0);
  // An empty post string makes a GET, anything else a POST. The result and the event's flag
  // differ: /missing returns true because the server answered, yet its event carries 0 and an
  // empty body. A closed port or a scheme other than http returns false and is still reported.
  struct {
    std::string url;
    const char* post;
    bool result;
    std::string event;
  } cases[] = {
      {base + "/ok", "", true, "http get 1 " + base + "/ok [hello\r\nworld]"},
      {base + "/missing", "", true, "http get 0 " + base + "/missing []"},
      {base + "/echo", "a=1&b=two words", true, "http post 1 " + base + "/echo [a=1&b=two words]"},
      {base + "/missing", "x=1", true, "http post 0 " + base + "/missing []"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "", false,
       "http get 0 http://127.0.0.1:" + std::to_string(closed_port) + "/ []"},
      {"file:///etc/hostname", "", false, "http get 0 file:///etc/hostname []"},
      {"gopher://127.0.0.1:" + std::to_string(http.port()) + "/", "", false,
       "http get 0 gopher://127.0.0.1:" + std::to_string(http.port()) + "/ []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, so the comparison with a one-element list also catches a second
    // event.
    logic_.events.clear();
    EXPECT_EQ(core()->HttpRequest(c.url.c_str(), c.post), c.result);
    // Reported exactly once, before the call returned.
    EXPECT_EQ(logic_.events, std::vector<std::string>{c.event});
  }
  // Only the four http:// requests reached the server, with both headers.
  const std::vector<std::string> seen = http.requests();
  // Seven cases less the closed port, file and gopher. The gopher address uses this server's own
  // port, so a request sent there would raise the count.
  ASSERT_EQ(seen.size(), 4u);
  for (const std::string& request : seen) {
    // The line breaks on both sides make this match a whole header line, not part of a longer one.
    EXPECT_NE(request.find("\r\nAccept: *\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nCharset: utf-8\r\n"), std::string::npos) << request;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test on
  // the third request, the first POST.
  EXPECT_EQ(seen[2].rfind("POST /echo ", 0), 0u) << seen[2];
}

}  // namespace
