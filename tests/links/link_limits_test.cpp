// What one misbehaving peer can do to a link: close at once, send a frame
// a byte at a time, or stop reading. The test's clock drives the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "network/frame_codec.h"
#include "network/network.h"
#include "server/core/operate_core.h"
#include "tests/links/linked_server.h"
#include "tests/support/loopback.h"

namespace links_test {
namespace {

// A registration service that never accepts: each connect is refused, and
// the waits between the attempts grow 1, 2, 4, 8, 16 s and stay at 30 s.
TEST(LinkBackoff, RefusedRegistrationWaitsLongerEachTime) {
  ServerSetup setup;
  int free_port = 0;
  const testing_support::ScopedFd held(testing_support::BindLoopback(&free_port));
  setup.reg_port = free_port;
  LinkedServer s(setup);
  ASSERT_TRUE(s.started());
  const std::string where = "127.0.0.1:" + std::to_string(setup.reg_port);
  auto attempts = [&] {
    return s.log().Count(
        "INFO, (CWorkshop::on_connect_reg) server connected failed, addr: " + where + " ");
  };
  std::vector<int> attempt_ticks;
  for (int tick = 1; tick <= 140; ++tick) {
    const int before = attempts();
    s.Tick();
    // A refused connect reports within the pass that made it or the next.
    s.Pump([&] { return s.server().links().reg_link_id() == -1; });
    if (s.server().links().reg_link_id() == -1 && attempts() > before) {
      attempt_ticks.push_back(tick);
    }
  }
  const std::vector<int> expected = {6, 7, 9, 13, 21, 37, 67, 97, 127};
  EXPECT_EQ(attempt_ticks, expected) << s.log().Dump();
  EXPECT_EQ(s.server().links().reg_backoff_ms(), CLinks::kMaxBackoffMs);
}

// A manager that closes every connection at once: each loss doubles the
// wait, and a link that then stays up a minute starts over at 1 s.
TEST(LinkBackoff, ManagerThatClosesAtOnceIsReconnectedEverLessOften) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  int answered = s.reg().Count(s2s::GetState_Request);
  int accepted = s.manager().accepts();
  bool dropping = true;
  // The registration service answers every query at once; while
  // `dropping`, the manager drops every link it gets.
  auto serve = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    s.Pump([&] {
      if (s.reg().Count(s2s::GetState_Request) > answered) {
        answered = s.reg().Count(s2s::GetState_Request);
        s.reg().Send(s2s::GetState_Response,
                     GetStateResponseBody(ManagerAnswer(s.manager().port())));
      }
      if (dropping && s.manager().accepts() > accepted) {
        accepted = s.manager().accepts();
        s.manager().Drop();
      }
      return std::chrono::steady_clock::now() >= until;
    });
  };
  std::vector<int64_t> waits;
  s.manager().Drop();
  // One simulated minute.
  for (int tick = 0; tick < 60; ++tick) {
    serve();
    const int64_t wait = s.server().links().manager_backoff_ms();
    if (waits.empty() || waits.back() != wait) waits.push_back(wait);
    s.Tick();
  }
  const std::vector<int64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000};
  EXPECT_EQ(waits, expected) << s.log().Dump();
  // The first link and one per wait that ran out within the minute.
  EXPECT_LE(s.manager().accepts(), 7);

  // Up for a minute, then lost: the next wait is a second again.
  dropping = false;
  for (int tick = 0; tick < 40 && !s.manager().connected(); ++tick) {
    s.Tick();
    serve();
  }
  ASSERT_TRUE(s.Pump([&] { return s.server().links().manager_link_id() >= 0; }));
  s.Advance(CLinks::kStableLinkMs);
  s.manager().Drop();
  ASSERT_TRUE(s.Pump([&] { return s.server().links().manager_link_id() == -1; }));
  EXPECT_EQ(s.server().links().manager_backoff_ms(), CLinks::kFirstBackoffMs);
}

struct TrickleCase {
  const char* name;
  bool manager;  // else the registration link
  friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }
};

class FrameTimeoutTest : public ::testing::TestWithParam<TrickleCase> {};

// A frame's bytes one a second: however steady, a frame that has not
// completed 30 s after it began closes the link with a WARN line.
TEST_P(FrameTimeoutTest, FrameSentAByteASecondClosesTheLink) {
  const TrickleCase& c = GetParam();
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  FakePeer& peer = c.manager ? s.manager() : s.reg();
  auto link = [&] {
    return c.manager ? s.server().links().manager_link_id() : s.server().links().reg_link_id();
  };
  const std::string frame = frame_codec::Encode(
      c.manager ? s2s::Logic_Custom_Response : s2s::GetState_Response, std::string(100, 'x'));
  const std::string warn =
      std::string("WARN, (") +
      (c.manager ? "CWorkshop::on_recv_manager" : "CWorkshop::on_receive_reg") +
      ") frame not completed within 30 s, link closed";
  for (int second = 0; second < 29; ++second) {
    ASSERT_TRUE(peer.SendRaw(frame.substr(static_cast<size_t>(second), 1)));
    s.Settle();
    s.Tick();
  }
  EXPECT_FALSE(s.log().Contains(warn)) << s.log().Dump();
  EXPECT_GE(link(), 0);
  ASSERT_TRUE(peer.SendRaw(frame.substr(29, 1)));
  s.Settle();
  s.Tick();
  ASSERT_TRUE(s.Pump([&] { return peer.closes() == 1; })) << s.log().Dump();
  EXPECT_EQ(s.log().Count(warn), 1) << s.log().Dump();
}

// Whole frames, however slow the link between them, never time out.
TEST(FrameTimeout, CompleteFramesKeepTheLink) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  for (int i = 0; i < 3; ++i) {
    s.manager().Send(1, "ping");
    s.Settle();
    s.Tick(40);
  }
  s.Settle();
  EXPECT_EQ(s.manager().closes(), 0);
  EXPECT_GE(s.server().links().manager_link_id(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, FrameTimeoutTest,
                         ::testing::Values(TrickleCase{"Manager", true},
                                           TrickleCase{"Registration", false}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) {
                           return info.param.name;
                         });

// A manager that stops reading: the custom messages pile up to the limit,
// the next is refused and the link is closed; it comes back afterwards.
TEST(LinkOutputLimit, ManagerThatStopsReadingIsClosedAtTheLimit) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  s.manager().set_reading(false);
  const int link = s.server().links().manager_link_id();
  const std::string text(1 << 20, 'c');
  int sent = 0;
  size_t most = 0;
  for (; sent < 200; ++sent) {
    if (!s.server().core()->SendCustomMsg(7, text.c_str())) break;
    most = std::max(most, s.server().network()->GetOutputBytes(link));
    s.server().network()->Dispatch(true);
  }
  EXPECT_LT(sent, 200);
  EXPECT_LE(most, CLinks::kOutputLimitBytes);
  EXPECT_TRUE(
      s.log().Contains("ERROR, (CWorkshop::SendMsgToManage) peer does not read, output "
                       "limit passed, link closed"))
      << s.log().Dump();
  EXPECT_EQ(s.server().links().manager_link_id(), -1);
  // Refused while the link is down, too.
  EXPECT_FALSE(s.server().core()->SendCustomMsg(7, "x"));

  s.manager().set_reading(true);
  ASSERT_TRUE(s.Pump([&] { return s.manager().closes() == 1; }));
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) >= 2; }));
  s.reg().Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(s.manager().port())));
  s.Settle();
  s.Tick();
  ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLine_Request) == 2; }));
}

}  // namespace
}  // namespace links_test

namespace links_test {
namespace {

// While OPEN, a line holding [main] max_objects_per_line objects takes no
// more creates; the restore of a line is not held to it.
TEST(ObjectLimit, CreatesPastTheLineLimitAreRefused) {
  ServerSetup setup;
  setup.main_ini = "max_objects_per_line = 2\n";
  LinkedServer s(setup);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}}));
  COperateCore* core = s.server().core();
  const size_t before = s.server().ObjectCount(1) >= 0 ? s.server().ObjectCount(1) : 0;
  int made = 0;
  for (int i = 0; i < 5; ++i) {
    if (core->CreateFromConfig("machine.xml", ("m" + std::to_string(10 + i)).c_str())) ++made;
  }
  EXPECT_EQ(static_cast<size_t>(made) + before, 2u);
  EXPECT_TRUE(s.log().Contains(
      "WARN, (COperateCore::CreateFromConfig) object limit of the line reached, limit:2, name:"))
      << s.log().Dump();
  ASSERT_TRUE(core->DeleteObj("m10"));
  EXPECT_TRUE(core->CreateFromConfig("machine.xml", "m20"));
}

}  // namespace
}  // namespace links_test
