// Frames on the wire, the readers' limits and their recovery, the senders'
// body limit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/links/linked_server.h"

namespace links_test {
namespace {

constexpr int kKeepAliveId = 1;

TEST(LinkFraming, LoadLineRequestAndKeepAliveAreExactBytes) {
  ServerSetup setup;
  setup.workshop_id = 0x01020304;  // shows the byte order
  LinkedServer s(setup);
  ASSERT_TRUE(s.started()) << s.log().Dump();
  ASSERT_TRUE(s.BringUpManager()) << s.log().Dump();
  ASSERT_TRUE(s.Cycle(1));

  const auto& frames = s.manager().frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes,
            std::string("\x0d\x00\x00\x00\x01\x10\x00\x00\x15\x04\x03\x02\x01", 13));
  EXPECT_EQ(frames[1].bytes, std::string("\x0c\x00\x00\x00\x01\x00\x00\x00ping", 12));
}

TEST(LinkFraming, FramesOfOtherIdsAreConsumedAndTheNextOneIsRead) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  s.Tick(6);
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == 1; }));
  // One delivery: an answer this server ignores, then the manager's address.
  s.reg().SendRaw(
      frame_codec::Encode(s2s::SetState_Response, std::string("\x0d\x01\x00\x00\x00", 5)) +
      frame_codec::Encode(s2s::GetState_Response,
                          GetStateResponseBody(ManagerAnswer(s.manager().port()))));
  ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLine_Request) == 1; }));

  s2s::LogicCustomResponse custom;
  custom.set_cmd(7);
  custom.set_msg("hi");
  s.manager().SendRaw(
      frame_codec::Encode(s2s::LoadLineAck_Response, "") +
      frame_codec::Encode(kKeepAliveId, "ping") +
      frame_codec::Encode(s2s::SaveObject_Response, std::string("\x0d\x01\x00\x00\x00", 5)) +
      frame_codec::Encode(s2s::Logic_Custom_Response, custom.SerializeAsString()));
  ASSERT_TRUE(s.Pump([&] { return s.logic().Count("custom 7 hi") == 1; }));
  EXPECT_EQ(s.log().Count("ERROR, ("), 0) << s.log().Dump();

  // A body without its required fields is the handler's failure alone.
  s.manager().Send(s2s::Logic_Custom_Response, "\x15\x07");
  ASSERT_TRUE(s.Pump([&] {
    return s.log().Contains(
        "ERROR, (CWorkshop::FactoryCustomMsg) parse FactoryCustomMsg failed, len:2 ");
  }));
  EXPECT_EQ(s.logic().Count("custom 7 hi"), 1);
}

struct OutOfRangeCase {
  const char* name;
  bool manager;  // else the registration link
  uint32_t declared;
  friend void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }
};

class OutOfRangeTest : public ::testing::TestWithParam<OutOfRangeCase> {};

// The reader cannot find the next frame in such a stream, so the link is
// dropped; it comes back as after a close by the peer, with a fresh reader.
TEST_P(OutOfRangeTest, LinkIsClosedAndComesBack) {
  const OutOfRangeCase& c = GetParam();
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  FakePeer& peer = c.manager ? s.manager() : s.reg();
  const int queries = s.reg().Count(s2s::GetState_Request);

  peer.SendRaw(
      frame_codec::Header(c.declared, c.manager ? s2s::LoadLine_Response : s2s::GetState_Response) +
      std::string(64, 'x'));
  ASSERT_TRUE(s.Pump([&] { return peer.closes() == 1; })) << s.log().Dump();
  const std::string func = c.manager ? "CWorkshop::on_recv_manager" : "CWorkshop::on_receive_reg";
  EXPECT_EQ(s.log().Count("ERROR, (" + func + ") msg out of range:1048576 "), 1) << s.log().Dump();

  if (c.manager) {
    EXPECT_EQ(s.server().links().manager_link_id(), -1);
    // Asked again at once, without waiting for a tick.
    ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == queries + 1; }));
    s.reg().Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(s.manager().port())));
    s.Settle();
    // The first reconnect waits a second after the loss: the next tick.
    EXPECT_EQ(s.manager().accepts(), 1);
    s.Tick();
  } else {
    EXPECT_EQ(s.server().links().reg_link_id(), -1);
    EXPECT_TRUE(s.log().Contains("INFO, (CWorkshop::on_close_reg) server close, addr: 127.0.0.1:" +
                                 std::to_string(s.reg().port())));
    s.Tick();  // a later tick connects again
    // The report that on_connect_reg sends shows the new link is up.
    ASSERT_TRUE(s.Pump(
        [&] { return s.reg().accepts() == 2 && s.reg().Count(s2s::SetState_Request) == 2; }));
  }
  // The reader of the new connection frames normally again.
  if (c.manager) {
    ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLine_Request) == 2; }));
    ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}})) << s.log().Dump();
  } else {
    s.reg().Send(s2s::GetState_Response,
                 GetStateResponseBody("{\"des\":\"fresh reader\",\"result\":0}"));
    ASSERT_TRUE(s.Pump([&] { return s.log().Contains("res is 0, info:fresh reader "); }))
        << s.log().Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Declared, OutOfRangeTest,
    ::testing::Values(OutOfRangeCase{"ManagerBelowHeader", true, 7},
                      OutOfRangeCase{"ManagerAboveLimit", true, 1048577},
                      OutOfRangeCase{"RegistrationZero", false, 0},
                      OutOfRangeCase{"RegistrationAboveLimit", false, 1048577}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& info) { return info.param.name; });

TEST(LinkFraming, FrameOfExactlyTheLimitIsAccepted) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  s2s::LogicCustomResponse custom;
  custom.set_cmd(9);
  custom.set_msg(std::string(1048576 - 8 - 5 - 4, 'a'));
  ASSERT_EQ(custom.ByteSizeLong(), 1048576u - 8);
  // A piece at a time with the server reading in between, so the test does
  // not depend on the loopback buffers holding a whole mebibyte.
  const std::string frame =
      frame_codec::Encode(s2s::Logic_Custom_Response, custom.SerializeAsString());
  for (size_t at = 0; at < frame.size(); at += 65536) {
    ASSERT_TRUE(s.manager().SendRaw(frame.substr(at, 65536)));
    s.Settle();
  }
  ASSERT_TRUE(s.Pump([&] { return s.logic().events().size() >= 2; })) << s.log().Dump();
  EXPECT_EQ(s.logic().events().back(), "custom 9 " + custom.msg());
  EXPECT_TRUE(s.manager().connected());
}

// A connection closed halfway through a frame must not leave that frame to
// be completed by the first bytes of the next connection.
TEST(LinkFraming, FrameCutOffByADisconnectIsForgotten) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());

  s.reg().SendRaw(frame_codec::Header(40, s2s::GetState_Response) + "abc");
  s.reg().Drop();
  ASSERT_TRUE(s.Pump([&] { return s.server().links().reg_link_id() == -1; }));
  s.manager().SendRaw(frame_codec::Header(40, s2s::LoadLine_Response) + "abc");
  s.manager().Drop();
  ASSERT_TRUE(s.Pump([&] { return s.server().links().manager_link_id() == -1; }));

  s.Tick();  // reconnects the registration link
  ASSERT_TRUE(
      s.Pump([&] { return s.reg().accepts() == 2 && s.reg().Count(s2s::GetState_Request) >= 2; }));
  s.reg().Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(s.manager().port())));
  ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLine_Request) == 2; }))
      << s.log().Dump();
  ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}})) << s.log().Dump();
  EXPECT_EQ(s.log().Count("ERROR, ("), 0) << s.log().Dump();
}

TEST(LinkFraming, BodyLimitIsTheSendBuffer) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());

  s2s::SetStateRequest big;
  big.set_val(std::string(4194304 - 5, 'v'));  // tag and 4-byte length make it 4 MiB
  ASSERT_EQ(big.ByteSizeLong(), 4194304u);
  EXPECT_TRUE(s.server().SendMsgToManage(s2s::SaveObject_Request, big));
  EXPECT_TRUE(s.server().links().SendMsgToReg(s2s::SetState_Request, big));
  ASSERT_TRUE(s.Pump([&] {
    return !s.manager().frames().empty() && s.manager().frames().back().bytes.size() == 4194312 &&
           s.reg().frames().back().bytes.size() == 4194312;
  }));

  big.mutable_val()->push_back('v');
  EXPECT_FALSE(s.server().SendMsgToManage(s2s::SaveObject_Request, big));
  EXPECT_FALSE(s.server().links().SendMsgToReg(s2s::SetState_Request, big));
  EXPECT_TRUE(
      s.log().Contains("ERROR, (CWorkshop::SendMsgToManage) message too long, len:4194305 "));
  EXPECT_TRUE(s.log().Contains("ERROR, (CWorkshop::SendMsgToReg) message too long, len:4194305 "));
  // Nothing of the refused message went out before the next cycle's frames.
  const size_t manager_frames = s.manager().frames().size();
  ASSERT_TRUE(s.Cycle(1));
  ASSERT_EQ(s.manager().frames().size(), manager_frames + 1);
  EXPECT_EQ(s.manager().frames().back().id, kKeepAliveId);
  EXPECT_LT(s.reg().frames().back().bytes.size(), 1000u);
}

TEST(LinkFraming, SendWhileTheLinkIsDownFailsAndQueuesNothing) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  s2s::LogicCustomRequest early;
  early.set_cmd(1);
  early.set_msg("early");
  EXPECT_FALSE(s.server().SendMsgToManage(s2s::Logic_Custom_Request, early));
  EXPECT_FALSE(s.server().links().SendMsgToReg(s2s::Logic_Custom_Request, early));
  EXPECT_TRUE(s.log().Contains("DEBUG, (CNetWork::SendData)")) << s.log().Dump();

  ASSERT_TRUE(s.BringUpManager());
  ASSERT_TRUE(s.Cycle(1));
  EXPECT_EQ(s.manager().frames().front().id, s2s::LoadLine_Request);
  EXPECT_EQ(s.manager().Count(s2s::Logic_Custom_Request), 0);
  EXPECT_EQ(s.reg().frames().front().id, s2s::SetState_Request);
  EXPECT_EQ(s.reg().Count(s2s::Logic_Custom_Request), 0);
}

}  // namespace
}  // namespace links_test
