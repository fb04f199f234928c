// The logic core on its own, over a fake of the context the server gives
// it: whatever leaves the core (replies, messages to the manager, HTTP,
// cache files, figures) goes through the context and nowhere else.
#include <gtest/gtest.h>

#include <string>

#include "network/s2s.pb.h"
#include "server/core/operate_core.h"
#include "server/objects/line.h"
#include "server/writer/files_manage.h"
#include "tests/support/fake_context.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FakeContext;

// The core keeps using the context it is given, so context_ is declared before core_: it is built
// first and destroyed last. For the same reason dir_ comes before context_, which takes its path.
class CoreOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.data_root = dir_.path();
    dir_.Write("press.xml", "<c><Property ID=\"press1\" class=\"Press\" hp=\"10\"/></c>\n");
    context_.classes.AddCreator("Press", "TYPE_COMPONENT");
    int press = -1;
    ASSERT_TRUE(context_.classes.GetIndex("Press", press));
    context_.classes.AddAttribute(press, "ID", VTYPE_STRING, true);
    context_.classes.AddAttribute(press, "hp", VTYPE_INT, true);
    CLine* line = context_.MakeLine(4);
    ASSERT_NE(line, nullptr);
    core_.SetFactory(line->GetOwnFactory());
  }
  // Detaches the factory while the context that made the line still exists.
  void TearDown() override { core_.SetFactory(nullptr); }

  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
  FakeContext context_{dir_.path()};
  COperateCore core_{context_};
};

TEST_F(CoreOnFake, RepliesAndMessagesLeaveThroughTheContext) {
  // The context gets the bare seven characters. The line end a client sees is added further down,
  // not by the core.
  EXPECT_TRUE(core_.SendMsgToClient(9, "OK pong", 7));
  // A negative connection id is refused inside the core, so the context still holds one message
  // below.
  EXPECT_FALSE(core_.SendMsgToClient(-1, "lost", 4));
  ASSERT_EQ(context_.to_clients.size(), 1u);
  EXPECT_EQ(context_.to_clients[0], std::make_pair(9, std::string("OK pong")));

  EXPECT_TRUE(core_.SendCustomMsg(7, "hello"));
  ASSERT_EQ(context_.to_manager.size(), 1u);
  EXPECT_EQ(context_.to_manager[0].first, s2s::Logic_Custom_Request);
  s2s::LogicCustomRequest request;
  ASSERT_TRUE(request.ParseFromString(context_.to_manager[0].second));
  EXPECT_EQ(request.cmd(), 7u);
  EXPECT_EQ(request.msg(), "hello");

  // A null post body reaches the context as an empty string, the same form as a request without a
  // body.
  EXPECT_TRUE(core_.HttpRequest("http://127.0.0.1:1/x", nullptr));
  ASSERT_EQ(context_.http.size(), 1u);
  EXPECT_EQ(context_.http[0], std::make_pair(std::string("http://127.0.0.1:1/x"), std::string()));

  // Without an engine the module's own connections cannot be made.
  EXPECT_EQ(core_.ConnectServer("127.0.0.1", 7000), -1);
}

TEST_F(CoreOnFake, CacheFilesGoToTheContextsWriterOnlyWhileOpen) {
  // Before OPEN the object is still created; only its cache record is left out.
  context_.state = kStateUnknown;
  ASSERT_TRUE(core_.CreateFromConfig("press.xml", "early"));
  EXPECT_TRUE(context_.writer.records.empty());

  context_.state = kStateOpen;
  ASSERT_TRUE(core_.CreateFromConfig("press.xml", "late"));
  // Still one record: going OPEN does not catch up on the object made earlier.
  ASSERT_EQ(context_.writer.records.size(), 1u);
  const auto& record = context_.writer.records[0];
  EXPECT_EQ(record.kind, kFileKindCacheObject);
  EXPECT_EQ(record.type, kFileTypeCacheWrite);
  // The payload starts with the line id in four bytes, followed by the object name, so "late" sits
  // at offset 4.
  EXPECT_EQ(record.payload.substr(4, 4), std::string("late"));
  int32_t line_id = 0;
  record.payload.copy(reinterpret_cast<char*>(&line_id), 4);
  EXPECT_EQ(line_id, 4);

  // hp is a saved attribute and goes from 10 to 11, so the write pass adds one record to the one
  // from creation.
  EXPECT_TRUE(core_.SetInt("late", "hp", 11));
  core_.WriteChangedObjects();
  EXPECT_EQ(context_.writer.records.size(), 2u);
}

TEST_F(CoreOnFake, InfoReadsTheContextsFigures) {
  ASSERT_TRUE(core_.CreateFromConfig("press.xml", ""));
  // The figures all differ, so a getter that reads the wrong field shows up.
  context_.counters.clients = 3;
  context_.counters.requests = 12;
  context_.counters.bytes_in = 100;
  context_.writer.queued_bytes = 4096;
  context_.writer.dropped = 2;
  context_.state = kStateNotReady;
  ILogicInfo& info = core_.info();
  EXPECT_EQ(info.GetState(), kStateNotReady);
  EXPECT_EQ(info.GetClientCount(), 3);
  EXPECT_EQ(info.GetRequestCount(), 12u);
  EXPECT_EQ(info.GetBytesIn(), 100u);
  EXPECT_EQ(info.GetWriterQueuedBytes(), 4096u);
  EXPECT_EQ(info.GetWriterDroppedRecords(), 2u);
  EXPECT_EQ(info.GetLineCount(), 1);
  EXPECT_EQ(info.GetLineIdAt(0), 4);
  EXPECT_EQ(info.GetObjectCount(4), 1);
  // An unknown line gives -1, which cannot be mistaken for a count.
  EXPECT_EQ(info.GetObjectCount(5), -1);
  EXPECT_EQ(info.GetAttrType("press1", "hp"), VTYPE_INT);
  EXPECT_EQ(info.GetAttrType("press1", "nope"), VTYPE_UNKNOWN);
  EXPECT_EQ(info.GetAttrType("ghost", "hp"), -2);
  // A module finds the same info through the exported lookup.
  EXPECT_EQ(GetLogicInfo(&core_), &info);
}

}  // namespace
