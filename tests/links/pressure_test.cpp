// The file writer's back-pressure: while it reports itself behind, the
// server holds the reads of its clients (their lines wait in the sockets)
// instead of letting records be dropped, and takes them up once it has
// caught up, with a WARN line at each end and the figures in the info.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "interface/i_logic_info.h"
#include "tests/links/linked_server.h"
#include "tests/support/fake_context.h"
#include "tests/support/server_process.h"

namespace links_test {
namespace {

class BehindWriter : public testing_support::KeepingWriter {
 public:
  bool Behind() const override { return behind.load(); }
  std::atomic<bool> behind{false};
};

TEST(WriterPressure, ClientReadsWaitWhileTheWriterIsBehind) {
  BehindWriter writer;
  ServerSetup setup;
  setup.file_writer = &writer;
  LinkedServer s(setup);
  ASSERT_TRUE(s.started()) << s.log().Dump();
  ILogicInfo& info = s.server().Info();
  testing_support::LineClient client;
  ASSERT_TRUE(client.Connect(s.client_port()));
  ASSERT_TRUE(client.Send("ping\r\n"));
  ASSERT_TRUE(s.Pump([&] { return info.GetRequestCount() == 1; }));

  writer.behind = true;
  ASSERT_TRUE(s.Pump([&] {
    return s.log().Contains(
        "WARN, (CWorkshop::WriterPressure) file writer behind, client reads "
        "held, queued bytes:");
  })) << s.log().Dump();
  ASSERT_TRUE(client.Send("ping\r\n"));
  // A client accepted while the reads are held waits as well.
  testing_support::LineClient late;
  ASSERT_TRUE(late.Connect(s.client_port()));
  ASSERT_TRUE(late.Send("ping\r\n"));
  for (int i = 0; i < 10; ++i) s.Settle();
  EXPECT_EQ(info.GetRequestCount(), 1u);
  EXPECT_NE(std::string(info.GetWriterFigures()).find("writer_holding=1 writer_holds=1 "),
            std::string::npos)
      << info.GetWriterFigures();

  writer.behind = false;
  ASSERT_TRUE(s.Pump([&] { return info.GetRequestCount() == 3; })) << info.GetRequestCount();
  EXPECT_TRUE(s.log().Contains(
      "WARN, (CWorkshop::WriterPressure) file writer caught up, client reads resumed, held ms:"))
      << s.log().Dump();
  EXPECT_NE(std::string(info.GetWriterFigures()).find("writer_holding=0 writer_holds=1 "),
            std::string::npos)
      << info.GetWriterFigures();
}

}  // namespace
}  // namespace links_test
