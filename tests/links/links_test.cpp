// The tick that drives both links, the state report, the registration
// answer, the keep-alive and the manager link's loss.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/links/linked_server.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace links_test {
namespace {

constexpr int kKeepAliveId = 1;

// A body that does not parse becomes a text no report can equal, so the comparison fails and
// prints it.
std::string ReportText(const std::string& body) {
  s2s::SetStateRequest report;
  return report.ParseFromString(body) ? report.val() : "(does not parse)";
}

TEST(Links, RegistrationLinkComesUpOnTheSixthTickWithReportThenQuery) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  for (int tick = 1; tick <= 5; ++tick) {
    s.Tick();
    EXPECT_EQ(s.server().links().reg_link_id(), -1) << "tick " << tick;
  }
  s.Tick();
  // The id is set within the tick, before anything is pumped. A valid id therefore does not prove
  // that the connection is established; the success line and the frames do.
  EXPECT_GE(s.server().links().reg_link_id(), 0);
  ASSERT_TRUE(s.Pump([&] { return s.reg().frames().size() == 2; }));
  EXPECT_TRUE(
      s.log().Contains("INFO, (CWorkshop::on_connect_reg) server connected success, addr: "
                       "127.0.0.1:" +
                       std::to_string(s.reg().port())));

  const auto& frames = s.reg().frames();
  EXPECT_EQ(frames[0].id, s2s::SetState_Request);
  // The whole text is compared, including the alphabetical order of the keys and the final
  // newline. The port is the one the system picked, not the 7100 written in the INI. The state is
  // unknown because no lines have been loaded.
  EXPECT_EQ(ReportText(frames[0].body),
            "{\"addr\":\"127.0.0.1\",\"port\":" + std::to_string(s.client_port()) +
                ",\"server\":\"workshop\",\"state\":\"unknown\"}\n");
  EXPECT_EQ(frames[1].id, s2s::GetState_Request);
  s2s::GetStateRequest query;
  ASSERT_TRUE(query.ParseFromString(frames[1].body));
  EXPECT_EQ(query.name(), "workshop_manage");
}

TEST(Links, ReportWithoutOuterAddressCarriesEmptyAddress) {
  ServerSetup setup;
  setup.with_outer = false;
  LinkedServer s(setup);
  // Whether the engine listens on the empty address or not, the
  // configuration and the engine are there and the tick can run. (A missing
  // port fails the start before the engine exists.)
  s.Tick(6);
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::SetState_Request) == 1; }));
  // 7100 is the port the fixture writes when the setup names none. Without an outer address it is
  // not replaced by one the system picks, so it shows up in the report.
  EXPECT_EQ(ReportText(s.reg().frames()[0].body),
            "{\"addr\":\"\",\"port\":7100,\"server\":\"workshop\",\"state\":\"unknown\"}\n");
}

// A port where nobody listens.
TEST(RefusedRegistration, TriedOncePerTickFromTheSixth) {
  ServerSetup setup;
  int free_port = 0;
  // The socket is bound but does not listen, so connects are refused. Holding it until the test
  // ends keeps another process from taking the port.
  const testing_support::ScopedFd held(testing_support::BindLoopback(&free_port));
  setup.reg_port = free_port;
  LinkedServer s(setup);
  ASSERT_TRUE(s.started());
  const std::string where = "127.0.0.1:" + std::to_string(setup.reg_port);
  // A failed connect can be logged by the connect callback or by the tick itself, so both forms
  // count as an attempt. The space after the address keeps a port such as 4100 from matching
  // 41000.
  auto attempts = [&] {
    return s.log().Count(
               "INFO, (CWorkshop::on_connect_reg) server connected failed, addr: " + where + " ") +
           s.log().Count("ERROR, (CWorkshop::on_timer) connect reg failed, addr " + where + " ");
  };
  s.Tick(5);
  // Gives an attempt made too early the time to be reported before the count is checked.
  s.Settle();
  EXPECT_EQ(attempts(), 0);
  for (int tick = 6; tick <= 9; ++tick) {
    s.Tick();
    ASSERT_TRUE(s.Pump([&] {
      return attempts() == tick - 5 && s.server().links().reg_link_id() == -1;
    })) << "tick "
        << tick << "\n"
        << s.log().Dump();
  }
  s.Settle();
  EXPECT_EQ(attempts(), 4);
  EXPECT_EQ(s.server().State(), kStateUnknown);
}

// One that no connection can have fails the start.
TEST(RefusedRegistration, APortOutOfRangeFailsTheStart) {
  ServerSetup setup;
  // 70000 is above 65535, so the configuration check rejects it during the start, before there is
  // a link to try.
  setup.reg_port = 70000;
  LinkedServer s(setup);
  EXPECT_FALSE(s.started());
  EXPECT_TRUE(
      s.log().Contains("ERROR, (CWorkshop::Init) port is not a number in 1..65535, "
                       "key:[registration service] port, value:70000 "))
      << s.log().Dump();
}

struct AnswerCase {
  // Also used as the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  const char* name;
  std::string body;      // the GetState_Response body
  std::string expected;  // the handler's one log line; "" for none
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class RegistrationAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// None of these answers leads to a manager connection.
TEST_P(RegistrationAnswerTest, NoManagerConnection) {
  const AnswerCase& c = GetParam();
  LinkedServer s;
  ASSERT_TRUE(s.started());
  s.Tick(6);
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == 1; }));
  // The cases are built before any server exists, so they cannot hold the manager's port. The word
  // PORT stands for an answer that is complete except for its lower-case state, which shows that
  // the state is compared case-sensitively.
  const std::string body =
      c.body == "PORT" ? GetStateResponseBody(ManagerAnswer(s.manager().port(), "open")) : c.body;
  // The marker answer after it shows the first one was handled.
  s.reg().SendRaw(frame_codec::Encode(s2s::GetState_Response, body) +
                  frame_codec::Encode(s2s::GetState_Response,
                                      GetStateResponseBody("{\"des\":\"marker\",\"result\":0}")));
  ASSERT_TRUE(s.Pump([&] { return s.log().Contains("res is 0, info:marker "); }));
  ASSERT_TRUE(s.Pump([&] { return s.server().links().manager_link_id() == -1; }));
  // Had a connect been started, this is the time it would need to reach the fake manager and be
  // counted.
  s.Settle();
  EXPECT_EQ(s.manager().accepts(), 0);

  // The marker answer adds one line of its own. A case that is dropped silently thus gives 1 line
  // in total, and a case that logs its reason gives 2.
  const int lines = s.log().Count("(CWorkshop::RegisterMsgGetServerInfo) ");
  if (c.expected.empty()) {
    EXPECT_EQ(lines, 1) << s.log().Dump();
  } else {
    EXPECT_EQ(lines, 2) << s.log().Dump();
    // The added space ends the match, so an expected text that stops at "info:" also proves the
    // info is empty. In ResultAsText the number 7 given as des must not be printed.
    EXPECT_EQ(s.log().Count("(CWorkshop::RegisterMsgGetServerInfo) " + c.expected + " "), 1)
        << s.log().Dump();
  }
  // Still no manager: the next cycle asks again.
  ASSERT_TRUE(s.Cycle(1));
  // One query went out on connect and one in this cycle, at tick 7.
  EXPECT_EQ(s.reg().Count(s2s::GetState_Request), 2);
}

// A result of "1" or 1.0 is read as 0, because it must be an integer. In the last case the bytes
// announce a field of 5 bytes but 2 follow, so the message does not parse. That literal is split
// because a and b are hex digits and would otherwise extend the escape before them.
INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationAnswerTest,
    ::testing::Values(
        AnswerCase{"ResultZero", GetStateResponseBody("{\"des\":\"no manager yet\",\"result\":0}"),
                   "on_get_server_info res is 0, info:no manager yet"},
        AnswerCase{"ResultAsText",
                   GetStateResponseBody("{\"addr\":\"127.0.0.1\",\"des\":7,\"port\":1,"
                                        "\"result\":\"1\",\"state\":\"OPEN\"}"),
                   "on_get_server_info res is 0, info:"},
        AnswerCase{"ResultAsFloat", GetStateResponseBody("{\"result\":1.0,\"state\":\"OPEN\"}"),
                   "on_get_server_info res is 0, info:"},
        AnswerCase{"LowerCaseOpen", "PORT", ""},
        AnswerCase{"StateMissing", GetStateResponseBody("{\"result\":1}"), ""},
        AnswerCase{"StateNotText", GetStateResponseBody("{\"result\":1,\"state\":[\"OPEN\"]}"), ""},
        AnswerCase{"NotJson", GetStateResponseBody("result=1"), "parse json failed"},
        AnswerCase{"NotAnObject", GetStateResponseBody("[1,\"OPEN\"]"), "parse json failed"},
        // Deeper than the reader takes: it throws instead of failing.
        AnswerCase{"NestedTooDeeply", GetStateResponseBody(std::string(5000, '[')),
                   "parse json failed"},
        AnswerCase{"EmptyText", GetStateResponseBody(""), "get server info failed"},
        AnswerCase{"NotAGetStateResponse",
                   std::string("\x0a\x05"
                               "ab"),
                   "ParseFromArray msg failed"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(Links, AddressAndPortOfTheWrongTypeReadAsAbsent) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  const std::string body =
      GetStateResponseBody("{\"addr\":5,\"port\":\"7201\",\"result\":1,\"state\":\"OPEN\"}");
  // Calls the handler directly, so no tick, link or pumping is needed and its effects can be
  // checked as soon as it returns.
  s.server().links().RegisterMsgGetServerInfo(body.data(), static_cast<int>(body.size()));
  EXPECT_EQ(s.server().links().manager_addr(), "");
  // The port was sent as the text "7201" and is not converted. Result and state are valid, so the
  // handler goes on to try a connect with an empty address and port 0.
  EXPECT_EQ(s.server().links().manager_port(), 0);
  // Port 0 cannot be connected to: the link stays absent, so the next cycle
  // asks again.
  EXPECT_EQ(s.server().links().manager_link_id(), -1);
  EXPECT_TRUE(s.log().Contains(
      "ERROR, (CWorkshop::RegisterMsgGetServerInfo) connect manager failed, addr :0 "));
}

TEST(Links, KeepAliveEverySixthTickOnlyWhileTheManagerLinkIsUp) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  ASSERT_TRUE(s.Cycle(1));  // tick 7
  ASSERT_TRUE(s.Cycle(6));  // tick 13
  // One each from ticks 7 and 13; the six ticks of the bring-up sent none.
  EXPECT_EQ(s.manager().Count(kKeepAliveId), 2);
  EXPECT_EQ(s.reg().Count(s2s::SetState_Request), 3);  // on connect, ticks 7 and 13
  EXPECT_EQ(s.reg().Count(s2s::GetState_Request), 1);  // never while the manager is there

  // The manager goes: asked for at once, then on every cycle; no keep-alive.
  s.manager().Drop();
  // No tick runs between the drop and this wait, so the query comes from the loss itself.
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == 2; }));
  EXPECT_EQ(s.server().links().manager_link_id(), -1);
  // This ends at tick 19. The manager is down, so Cycle waits for the state report alone.
  ASSERT_TRUE(s.Cycle(6));
  EXPECT_EQ(s.reg().Count(s2s::GetState_Request), 3);
  EXPECT_EQ(s.manager().Count(kKeepAliveId), 2);
  // The queries sent after the loss are left unanswered, so the server has no new answer to
  // connect on.
  EXPECT_EQ(s.manager().accepts(), 1);
}

TEST(Links, RefusedManagerIsAskedForAgainNextCycle) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  s.Tick(6);
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == 1; }));
  int closed = 0;
  // Bound without listening and held for the whole test, so the manager's connect is refused each
  // time.
  const testing_support::ScopedFd bound(testing_support::BindLoopback(&closed));
  ASSERT_GE(bound.get(), 0);
  s.reg().Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(closed)));
  const std::string failed =
      "ERROR, (CWorkshop::on_connect_manager) connect addr:127.0.0.1:" + std::to_string(closed) +
      " failed ";
  ASSERT_TRUE(s.Pump([&] { return s.log().Contains(failed); })) << s.log().Dump();
  EXPECT_EQ(s.server().links().manager_link_id(), -1);
  // The address from the answer is kept even though the connect failed.
  EXPECT_EQ(s.server().links().manager_port(), closed);
  ASSERT_TRUE(s.Cycle(1));
  // The first query was sent on connect and the second at tick 7. Unlike the loss of an
  // established link, a refused connect does not send a query of its own, which would make the
  // count 3.
  EXPECT_EQ(s.reg().Count(s2s::GetState_Request), 2);
}

}  // namespace
}  // namespace links_test
