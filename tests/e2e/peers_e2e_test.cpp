// A local workshop as scripts/run lays it out: the built server with the
// sample resources, and workshop-peers as its registration service and
// manager. Runs on real one-second ticks, so it takes about seven seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/server_process.h"

namespace {

using std::chrono::seconds;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;

TEST(PeersEndToEnd, WorkshopLoadsItsLineAndReportsOpen) {
  TempDir peers_dir;
  ServerProcess peers;
  int reg_port = 0;
  ASSERT_TRUE(testing_support::StartSamplePeers(&peers, peers_dir.path(), &reg_port))
      << peers.Output();

  RunDir run(TEST_LOGIC_PATH);
  testing_support::WriteSampleResources(run, EXAMPLES_DIR);
  ServerProcess server;
  const auto ini = [reg_port](int port) { return testing_support::SampleIni(port, reg_port); };
  ASSERT_GT(testing_support::StartOnFreePort(&server, run, ini), 0) << server.Output();

  // Tick 6 connects; the line is loaded on the answers that follow. The module
  // hears of the line before the state changes, so wait for the later line.
  ASSERT_TRUE(server.WaitForOutput(
      "INFO, (CWorkshop::SetState) workshop  state input:2, state =OPEN", seconds(20)))
      << server.Output() << "\n---\n"
      << peers.Output();
  EXPECT_NE(server.Output().find("[logic] line 1\n"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Output().find("ERROR, ("), std::string::npos) << server.Output();

  // The next cycle's report carries the new state.
  ASSERT_TRUE(peers.WaitForOutput("SetState_Request state=OPEN", seconds(20))) << peers.Output();
  const std::string out = peers.Output();
  const size_t unknown = out.find("SetState_Request state=unknown");
  const size_t load = out.find("LoadLine_Request server_id=1 -> 1 line(s) 1:line1.xml");
  const size_t ack = out.find("LoadLineAck_Request server_id=1 res=1");
  const size_t open = out.find("SetState_Request state=OPEN");
  ASSERT_NE(unknown, std::string::npos) << out;
  ASSERT_NE(load, std::string::npos) << out;
  ASSERT_NE(ack, std::string::npos) << out;
  EXPECT_LT(unknown, load);
  EXPECT_LT(load, ack);
  EXPECT_LT(ack, open);
  EXPECT_TRUE(peers.WaitForOutput("keep-alive ping")) << peers.Output();
}

}  // namespace
