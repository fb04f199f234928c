// The manager's line list: lines built from their configurations, the
// acknowledgement, the move to OPEN, and the answers that change nothing.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "server/objects/line.h"
#include "tests/links/linked_server.h"

namespace links_test {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// LoadLineAckRequest {server_id 3, res 1}.
const std::string kAck("\x15\x03\x00\x00\x00\x18\x01", 7);

// Reads the state text from the last report the fake registry received. A body that does not parse
// gives "(none)", which cannot equal the expected JSON, so the comparison fails with a readable
// value.
std::string ReportState(FakePeer& reg) {
  s2s::SetStateRequest report;
  if (!report.ParseFromString(reg.LastBody(s2s::SetState_Request))) return "(none)";
  return report.val();
}

// One answer of the manager and what the server must show for it. The ids in created stand in
// ascending order because the test collects them by walking the table: TwoLines sends 2 then 1 and
// expects {1, 2}.
struct LoadCase {
  const char* name;
  Lines lines;
  std::vector<int> created;  // line ids in the table afterwards
  std::string count_log;     // the "load N production lines" text
  std::string error;         // an ERROR line that must be there; "" for none
  // GoogleTest finds this friend by argument-dependent lookup and prints the case by its name in
  // failure messages.
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class LoadLinesTest : public ::testing::TestWithParam<LoadCase> {};

// Whatever became of the single entries, the server acknowledges with res 1
// and is OPEN, and its next report says so.
TEST_P(LoadLinesTest, LinesAreBuiltAcknowledgedAndTheServerIsOpen) {
  const LoadCase& c = GetParam();
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  ASSERT_TRUE(s.LoadLines(c.lines)) << s.log().Dump();
  ASSERT_TRUE(s.Cycle(1));

  // The ids are compared as a whole list, so a line too many fails just as a missing one does.
  // Each record must also agree with the line object it points to in id and configuration.
  std::vector<int> ids;
  for (const auto& entry : s.server().line_table().lines()) {
    const LineRecord& record = entry.second;
    ids.push_back(entry.first);
    EXPECT_EQ(record.line_id, entry.first);
    // The same server id 3 that the acknowledgement in kAck carries.
    EXPECT_EQ(record.workshop_id, 3);
    ASSERT_NE(record.line, nullptr);
    EXPECT_EQ(record.line->GetLineId(), entry.first);
    EXPECT_EQ(std::string(record.line->GetConfig()), record.config);
    // Exactly one announcement per line in the table, so a repeated id in the answer must not
    // announce its line twice.
    EXPECT_EQ(s.logic().Count("line " + std::to_string(entry.first)), 1);
  }
  EXPECT_EQ(ids, c.created);
  EXPECT_TRUE(s.log().Contains("INFO, (CWorkshop::StateUnknown) " + c.count_log + " "))
      << s.log().Dump();
  // An empty error skips this check only; it does not assert that the log is free of ERROR lines.
  if (!c.error.empty()) {
    EXPECT_TRUE(s.log().Contains(c.error)) << s.log().Dump();
  }
  EXPECT_TRUE(
      s.log().Contains("INFO, (CWorkshop::SetState) workshop  state input:2, state =OPEN "));
  ASSERT_EQ(s.manager().Count(s2s::LoadLineAck_Request), 1);
  // kAck is built with an explicit length of 7 because its zero bytes would otherwise end the
  // string after the second byte.
  EXPECT_EQ(s.manager().LastBody(s2s::LoadLineAck_Request), kAck);
  EXPECT_EQ(ReportState(s.reg()),
            "{\"addr\":\"127.0.0.1\",\"port\":" + std::to_string(s.client_port()) +
                ",\"server\":\"workshop\",\"state\":\"OPEN\"}\n");
}

// The skipped and refused entries come first in their answers, so these cases also show that a bad
// entry does not keep the one after it from being built. The last argument names each test after
// its case; GoogleTest needs these names unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Responses, LoadLinesTest,
    ::testing::Values(LoadCase{"Empty", {}, {}, "load 0 production lines", ""},
                      LoadCase{"TwoLines",
                               {{2, "line2.xml"}, {1, "line1.xml"}},
                               {1, 2},
                               "load 2 production lines",
                               ""},
                      LoadCase{"DuplicateIdIsCreatedOnce",
                               {{1, "line1.xml"}, {1, "line2.xml"}},
                               {1},
                               "load 2 production lines",
                               ""},
                      LoadCase{"UnknownClassIsSkipped",
                               {{1, "ghost.xml"}, {2, "line2.xml"}},
                               {2},
                               "load 2 production lines",
                               "ERROR, (CWorkshop::CreateLine) can not found class:ghost.xml "},
                      LoadCase{
                          "ClassOfAnotherKindIsRefused",
                          {{1, "machine.xml"}, {2, "line1.xml"}},
                          {2},
                          "load 2 production lines",
                          "ERROR, (CWorkshop::CreateLine) class is not a line, config:machine.xml, "
                          "class:Machine "},
                      LoadCase{"MissingConfigurationIsSkipped",
                               {{1, "absent.xml"}, {2, "line1.xml"}},
                               {2},
                               "load 2 production lines",
                               ""}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(StateMachine, UnparsableResponseLeavesTheStateAndALaterOneIsHandled) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  // The two bytes open a length-delimited field of 127 bytes and then end, so the protobuf parser
  // must fail.
  s.manager().Send(s2s::LoadLine_Response, "\x12\x7f");
  ASSERT_TRUE(s.Pump([&] {
    return s.log().Contains("ERROR, (CWorkshop::StateUnknown) ParseFromArray msg failed ");
  }));
  // A further cycle gives a wrong state change or acknowledgement the chance to appear before its
  // absence is checked.
  ASSERT_TRUE(s.Cycle(1));
  EXPECT_EQ(s.server().State(), kStateUnknown);
  EXPECT_EQ(s.manager().Count(s2s::LoadLineAck_Request), 0);

  // The state is still unknown, which is what lets this second answer build its line.
  ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}}));
  EXPECT_EQ(s.server().line_table().lines().size(), 1u);
}

// Lines are loaded once per process: after the manager link came back the
// server asks again, but the answer changes nothing.
TEST(StateMachine, AfterOpenTheManagerReconnectsAndItsAnswerChangesNothing) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.BringUpManager());
  ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}}));
  ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLineAck_Request) == 1; }));

  s.manager().Drop();
  // The count of 2 includes the request made while the manager was first brought up, so this waits
  // for the new one that follows the loss.
  ASSERT_TRUE(s.Pump([&] { return s.reg().Count(s2s::GetState_Request) == 2; }));
  // The registry's answer names the manager's port, and Settle comes before Tick so that the
  // server has the answer in hand when the wait runs out.
  s.reg().Send(s2s::GetState_Response, GetStateResponseBody(ManagerAnswer(s.manager().port())));
  s.Settle();
  s.Tick();  // the second's wait after the loss is over; a cycle, too
  ASSERT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLine_Request) == 2; }));
  s.manager().Send(s2s::LoadLine_Response, LoadLineResponseBody({{2, "line2.xml"}}));
  // The checks below are mostly about things that must not happen, so the server first gets
  // several cycles in which a wrongly handled answer would show.
  ASSERT_TRUE(s.Cycle(6));

  EXPECT_EQ(s.server().State(), kStateOpen);
  EXPECT_EQ(s.server().line_table().lines().size(), 1u);
  EXPECT_EQ(s.logic().Count("line 2"), 0);
  EXPECT_EQ(s.manager().Count(s2s::LoadLineAck_Request), 1);
  // Two accepted connections prove that the link was really made anew, so the unchanged table and
  // the single acknowledgement are not due to an answer that never arrived.
  EXPECT_EQ(s.manager().accepts(), 2);
}

// Hands a well-formed answer straight to StateMachine, without a manager link. Both states return
// true and build nothing; they differ in the log, where not ready writes an ERROR line and close
// writes none.
TEST(StateMachine, StatesOtherThanUnknownIgnoreTheAnswer) {
  LinkedServer s;
  ASSERT_TRUE(s.started());
  const std::string body = LoadLineResponseBody({{1, "line1.xml"}});
  s.server().SetState(kStateNotReady);
  EXPECT_TRUE(s.server().StateMachine(body.data(), static_cast<int>(body.size())));
  EXPECT_TRUE(
      s.log().Contains("INFO, (CWorkshop::SetState) workshop  state input:1, state =not ready "));
  EXPECT_TRUE(s.log().Contains("ERROR, (CWorkshop::StateMachine) Error state:1 "));
  s.server().SetState(kStateClose);
  EXPECT_TRUE(s.server().StateMachine(body.data(), static_cast<int>(body.size())));
  // Still 1 after the second call: the one line comes from the not ready state.
  EXPECT_EQ(s.log().Count("Error state:"), 1);
  EXPECT_TRUE(s.server().line_table().lines().empty());
  EXPECT_EQ(s.logic().Count("line 1"), 0);
}

}  // namespace
}  // namespace links_test
