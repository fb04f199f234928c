// The sample simulation script (examples/python/logic.py) in a whole local
// workshop: the built server with the Python module and the sample
// resources, workshop-peers as registration service and manager. Runs on
// real one-second ticks (the links start at the sixth), so it takes about
// ten seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/server_process.h"

namespace {

using std::chrono::seconds;
using testing_support::LineClient;
using testing_support::RunDir;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::WaitFor;

std::string Ask(LineClient& client, const std::string& request) {
  if (!client.Send(request + "\r\n")) return "<send failed>";
  return client.ReadLine();
}

TEST(PythonExample, MachinesMakePartsOnTheSampleLine) {
  TempDir peers_dir;
  ServerProcess peers;
  int reg_port = 0;
  ASSERT_TRUE(testing_support::StartSamplePeers(&peers, peers_dir.path(), &reg_port))
      << peers.Output();

  RunDir run(testing_support::BinDir() + "/python/event_logic.so");
  testing_support::WriteSampleResources(run, EXAMPLES_DIR);
  std::filesystem::copy_file(EXAMPLES_DIR "/python/logic.py", run.File("resource/logic.py"));

  ServerProcess server;
  const int port = testing_support::StartOnFreePort(&server, run, [reg_port](int free_port) {
    return testing_support::SampleIni(free_port, reg_port);
  });
  ASSERT_GT(port, 0) << server.Output();
  LineClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(Ask(client, "status"), "OK no line");
  EXPECT_EQ(Ask(client, "start press1"), "ERR start no line");
  ASSERT_TRUE(server.WaitForOutput("sample line 1 ready: press1 lathe1", std::chrono::seconds(20)))
      << server.Output();
  ASSERT_TRUE(WaitFor([&] { return server.Output().find("state =OPEN") != std::string::npos; }));

  EXPECT_EQ(Ask(client, "status"), "OK line 1 press1 stopped 0 lathe1 stopped 0");
  EXPECT_EQ(Ask(client, "start press1"), "OK");
  EXPECT_EQ(Ask(client, "start press1"), "ERR start press1 is running");
  EXPECT_EQ(Ask(client, "start mill1"), "ERR start no machine mill1");
  EXPECT_EQ(Ask(client, "stop lathe1"), "ERR stop lathe1 is stopped");
  EXPECT_EQ(Ask(client, "bogus"), "ERR unknown command");

  // Each part is a production named by its order id, handed to the manager.
  EXPECT_TRUE(peers.WaitForOutput("SaveObject_Request uid=GB_1_2", std::chrono::seconds(10)))
      << peers.Output();
  EXPECT_TRUE(peers.WaitForOutput("logic_val=made by press1")) << peers.Output();
  EXPECT_EQ(Ask(client, "stop press1"), "OK");
  const std::string status = Ask(client, "status");
  EXPECT_EQ(status.rfind("OK line 1 press1 stopped ", 0), 0u) << status;
  EXPECT_EQ(status.find(" press1 stopped 0 "), std::string::npos) << status;
  EXPECT_EQ(server.Output().find("python: exception"), std::string::npos) << server.Output();
}

}  // namespace
