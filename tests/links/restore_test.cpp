// The object cache of a line: its files under ./cache_obj/<line id>/ come
// back as objects of that line when the line is built.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/core/operate_core.h"
#include "server/core/server_state.h"
#include "server/objects/class_set.h"
#include "server/objects/gbk_text.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "tests/links/linked_server.h"
#include "tests/support/loopback.h"
#include "tests/support/test_support.h"

namespace links_test {
namespace {

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.started()) << s_.log().Dump(); }
  // A line built directly is not in the line table; it goes back here.
  void TearDown() override {
    if (line_ != nullptr) s_.server().GetClassSet().Recycle(line_);
  }
  // Builds the line and gives what it printed.
  std::string Build(int line_id, CLine** line) {
    ::testing::internal::CaptureStdout();
    line_ = s_.server().line_table().CreateLine(line_id, "line1.xml");
    *line = line_;
    return ::testing::internal::GetCapturedStdout();
  }
  static std::string GotFile(const std::string& name) { return gbk::kGotFile + name + "\n"; }
  COperateCore& core() { return *s_.server().core(); }

  LinkedServer s_;
  CLine* line_ = nullptr;
};

TEST_F(RestoreTest, CachedObjectsComeBackOnTheirLine) {
  const auto& dir = s_.dir();
  dir.Write("cache_obj/5/m1",
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"ENGINE_SCRIPT\":\"Machine\",\"Flag\":true,"
            "\"ID\":\"m1\",\"Label\":\"cached\",\"Power\":7,\"Rate\":1.5,"
            "\"Serial\":12345678901}\n");
  // Members whose type does not fit their attribute are shown, not applied;
  // an integer fits a float attribute.
  dir.Write("cache_obj/5/m2",
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"Label\":3.5,\"Power\":-3,\"Rate\":4,"
            "\"Serial\":\"x\"}\n");
  dir.Write("cache_obj/5/m3",
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"Power\":1.5,\"Rate\":\"fast\","
            "\"Serial\":-9223372036854775808}\n");
  dir.Write("cache_obj/5/m4",
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"Power\":12345678901,"
            "\"Serial\":18446744073709551615}\n");
  // A value the snapshot could not write as a number (an infinity as
  // 1e+9999, a NaN as null) costs that member only, with a WARN line.
  dir.Write("cache_obj/5/m5",
            "{\"ENGINE_CONFIG\":\"machine.xml\",\"Label\":\"1e+9999\",\"Power\":9,"
            "\"Rate\":1e+9999}\n");
  dir.Write("cache_obj/5/m6", "{\"ENGINE_CONFIG\":\"machine.xml\",\"Power\":8,\"Rate\":null}\n");
  // Passed over: hidden, empty, not JSON, not an object, no or a bad config.
  dir.Write("cache_obj/5/.hidden", "{\"ENGINE_CONFIG\":\"machine.xml\"}\n");
  dir.Write("cache_obj/5/empty", "");
  dir.Write("cache_obj/5/broken", "{\"ENGINE_CONFIG\":");
  dir.Write("cache_obj/5/list", "[\"machine.xml\"]\n");
  dir.Write("cache_obj/5/noconfig", "{\"Power\":1}\n");
  dir.Write("cache_obj/5/badconfig", "{\"ENGINE_CONFIG\":5}\n");
  // Nested deeper than the reader takes: it throws rather than fail.
  dir.Write("cache_obj/5/deep", "{\"a\":" + std::string(5000, '[') + "}\n");
  // Another line's cache is not this line's business.
  dir.Write("cache_obj/0/stray", "{\"ENGINE_CONFIG\":\"machine.xml\"}\n");

  CLine* line = nullptr;
  const std::string out = Build(5, &line);
  ASSERT_NE(line, nullptr) << s_.log().Dump();
  EXPECT_EQ(line->GetLineId(), 5);

  // Every member that fits its attribute is applied.
  CLineFactory* factory = core().factory();
  EXPECT_EQ(core().GetInt("m1", "Power"), 7);
  EXPECT_STREQ(core().GetString("m1", "Label"), "cached");
  EXPECT_FLOAT_EQ(core().GetFloat("m1", "Rate"), 1.5f);
  EXPECT_EQ(factory->FindObj("m1")->QueryInt64("Serial"), 12345678901LL);
  EXPECT_EQ(core().GetInt("m2", "Power"), -3);
  EXPECT_FLOAT_EQ(core().GetFloat("m2", "Rate"), 4.0f);
  EXPECT_STREQ(core().GetString("m2", "Label"), "configured");
  EXPECT_EQ(factory->FindObj("m2")->QueryInt64("Serial"), 0);
  EXPECT_EQ(core().GetInt("m3", "Power"), 5);
  EXPECT_FLOAT_EQ(core().GetFloat("m3", "Rate"), 2.5f);
  EXPECT_EQ(factory->FindObj("m3")->QueryInt64("Serial"), INT64_MIN);
  EXPECT_EQ(core().GetInt("m4", "Power"), 5);
  EXPECT_EQ(factory->FindObj("m4")->QueryInt64("Serial"), 0);
  EXPECT_EQ(core().GetLineId("m1"), 5);
  EXPECT_EQ(core().GetInt("m5", "Power"), 9);
  EXPECT_STREQ(core().GetString("m5", "Label"), "1e+9999");
  EXPECT_FLOAT_EQ(core().GetFloat("m5", "Rate"), 2.5f);  // the configuration's
  EXPECT_EQ(core().GetInt("m6", "Power"), 8);
  for (const char* member : {"m5,member:Rate", "m6,member:Rate"}) {
    EXPECT_EQ(s_.log().Count("WARN, (CWorkshop::RestoreCache) member not restored, file:" +
                             dir.File("cache_obj/5/") + member),
              1)
        << s_.log().Dump();
  }
  EXPECT_EQ(core().GetLineId("m2"), 5);
  for (const char* name :
       {".hidden", "empty", "broken", "list", "noconfig", "badconfig", "deep", "stray"}) {
    EXPECT_EQ(core().GetLineId(name), -1) << name;
  }

  // Members in byte order, each as name:value; floats and the rest as the
  // styled writer shows them.
  const std::string m1 = GotFile("m1") +
                         "ENGINE_CONFIG:machine.xml\nENGINE_SCRIPT:Machine\nFlag:true\nID:m1\n"
                         "Label:cached\nPower:7\nRate:1.5\nSerial:12345678901\n";
  EXPECT_NE(out.find(m1), std::string::npos) << out;
  EXPECT_NE(out.find(GotFile("m2") + "ENGINE_CONFIG:machine.xml\nLabel:3.5\nPower:-3\nRate:4\n"
                                     "Serial:x\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(GotFile("broken")), std::string::npos);
  EXPECT_EQ(out.find(GotFile(".hidden")), std::string::npos);
  EXPECT_TRUE(
      s_.log().Contains("WARN, (CWorkshop::RestoreCache) ENGINE_CONFIG is not a text, "
                        "name:badconfig "));
  // Each file that cannot be restored is named with its reason and moved
  // aside, so it is neither read again nor lost.
  const struct {
    const char* name;
    const char* reason;
  } damaged[] = {{"empty", "empty"},
                 {"broken", "not a JSON object"},
                 {"list", "not a JSON object"},
                 {"noconfig", "no ENGINE_CONFIG"},
                 {"badconfig", "ENGINE_CONFIG is not a text"},
                 {"deep", "not a JSON object"}};
  for (const auto& d : damaged) {
    const std::string path = dir.File("cache_obj/5/") + d.name;
    EXPECT_EQ(s_.log().Count("WARN, (CWorkshop::RestoreCache) cache file damaged, moved aside, "
                             "file:" +
                             path + ",reason:" + d.reason +
                             ",to:" + dir.File("cache_obj/5/damaged/") + d.name + " "),
              1)
        << d.name << s_.log().Dump();
    EXPECT_FALSE(testing_support::FileExists(path)) << d.name;
    EXPECT_TRUE(testing_support::FileExists(dir.File("cache_obj/5/damaged/") + d.name)) << d.name;
  }
  EXPECT_EQ(s_.log().Count("(CWorkshop::RestoreCache)"), 9) << s_.log().Dump();
  // The engine's members are shown, not set: the create has used them.
  EXPECT_EQ(s_.log().Count("property:ENGINE_"), 0) << s_.log().Dump();

  // Restored first, then the line is announced.
  const auto& events = s_.logic().events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(s_.logic().Count("restored 5 m1"), 1);
  EXPECT_EQ(s_.logic().Count("restored 5 m2"), 1);
  EXPECT_EQ(events.back(), "line 5");
  EXPECT_EQ(events.size(), 8u);  // start, six restored, line
}

TEST_F(RestoreTest, LineWithoutCacheDirectoryRestoresNothing) {
  CLine* line = nullptr;
  const std::string out = Build(6, &line);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(out.find(gbk::kGotFile), std::string::npos) << out;
  EXPECT_EQ(s_.logic().events().back(), "line 6");
}

// Objects that share a configuration file load it once per restore, and a
// file that cannot be loaded says so once.
TEST_F(RestoreTest, EachConfigurationFileIsLoadedOncePerRestore) {
  const auto& dir = s_.dir();
  for (const char* name : {"a", "b", "c"}) {
    dir.Write(std::string("cache_obj/5/") + name,
              "{\"ENGINE_CONFIG\":\"missing.xml\",\"Power\":1}\n");
    dir.Write(std::string("cache_obj/5/k") + name,
              "{\"ENGINE_CONFIG\":\"machine.xml\",\"Power\":2}\n");
  }
  CLine* line = nullptr;
  Build(5, &line);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(s_.log().Count("(CResource::LoadObjectConfig)"), 1) << s_.log().Dump();
  EXPECT_EQ(core().GetInt("ka", "Power"), 2);
  EXPECT_EQ(core().GetInt("kc", "Power"), 2);
  EXPECT_EQ(core().GetLineId("a"), -1);
}

// A line with many cached objects is restored a slice per dispatch pass:
// a client that connects meanwhile, and sends its request in pieces, is
// accepted and answered, and sees none of the line's objects until the line
// is loaded; then it sees them all, and the server is OPEN.
TEST(SlicedRestore, ClientsAreServedWhileALargeLineIsRestored) {
  LinkedServer s;
  ASSERT_TRUE(s.started()) << s.log().Dump();
  constexpr int kObjects = 400;
  for (int i = 0; i < kObjects; ++i) {
    s.dir().Write("cache_obj/1/m" + std::to_string(i),
                  "{\"ENGINE_CONFIG\":\"machine.xml\",\"Power\":" + std::to_string(i) + "}\n");
  }
  s.server().line_table().set_restore_slice(1);
  // Each answer tells what the client sees: the last object's line and the
  // objects of line 1 the server reports.
  s.logic().on_client_msg = [&](ILogicCore* core, int conn_id, const std::string& line) {
    const std::string reply = line + " " + std::to_string(core->GetLineId("m399")) + " " +
                              std::to_string(s.server().ObjectCount(1));
    core->SendMsgToClient(conn_id, reply.data(), static_cast<int>(reply.size()));
  };
  ASSERT_TRUE(s.BringUpManager());
  ::testing::internal::CaptureStdout();
  s.manager().Send(s2s::LoadLine_Response, LoadLineResponseBody({{1, "line1.xml"}}));
  ASSERT_TRUE(s.Pump([&] { return s.logic().events().size() > 1; }));

  testing_support::ScopedFd client(testing_support::ConnectLoopback(s.client_port()));
  ASSERT_GE(client.get(), 0);
  std::string got;
  auto read_line = [&] {
    return s.Pump([&] {
      char buf[256];
      const ssize_t n = recv(client.get(), buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find('\n') != std::string::npos;
    });
  };
  ASSERT_EQ(send(client.get(), "pi", 2, 0), 2);
  s.Settle();
  ASSERT_EQ(send(client.get(), "ng\r\n", 4, 0), 4);
  ASSERT_TRUE(read_line());
  EXPECT_EQ(got, "ping -1 -1\r\n");
  EXPECT_TRUE(s.server().line_table().loading());
  EXPECT_NE(s.server().State(), kStateOpen);
  EXPECT_LT(s.logic().Count("line 1"), 1);
  // The manager's answer again (its link came back): the load under way
  // goes on alone.
  s.manager().Send(s2s::LoadLine_Response, LoadLineResponseBody({{2, "line2.xml"}}));

  ASSERT_TRUE(s.Pump([&] { return s.server().State() == kStateOpen; }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.logic().events().size(), 2u + kObjects);  // start, restored..., line
  EXPECT_EQ(s.logic().events().back(), "line 1");
  EXPECT_TRUE(s.Pump([&] { return s.manager().Count(s2s::LoadLineAck_Request) == 1; }));
  got.clear();
  ASSERT_EQ(send(client.get(), "info\r\n", 6, 0), 6);
  ASSERT_TRUE(read_line());
  EXPECT_EQ(got, "info 1 " + std::to_string(kObjects) + "\r\n");
  EXPECT_EQ(s.server().core()->GetInt("m250", "Power"), 250);
  EXPECT_EQ(s.server().LineCount(), 1);
}

// A server that stops while a line is half restored gives the half-built
// line and its objects back.
TEST(SlicedRestore, AStopDuringTheRestoreFreesTheLineBeingBuilt) {
  auto s = std::make_unique<LinkedServer>();
  ASSERT_TRUE(s->started());
  for (int i = 0; i < 50; ++i) {
    s->dir().Write("cache_obj/1/m" + std::to_string(i), "{\"ENGINE_CONFIG\":\"machine.xml\"}\n");
  }
  s->server().line_table().set_restore_slice(1);
  ASSERT_TRUE(s->BringUpManager());
  ::testing::internal::CaptureStdout();
  s->manager().Send(s2s::LoadLine_Response, LoadLineResponseBody({{1, "line1.xml"}}));
  ASSERT_TRUE(s->Pump([&] { return s->logic().events().size() > 5; }));
  EXPECT_TRUE(s->server().line_table().loading());
  s.reset();
  ::testing::internal::GetCapturedStdout();
}

// The count of each line follows its objects as they are restored, made,
// moved to another line id (they stay in the factory that made them),
// handed over and deleted; at every step it equals a walk over every
// object of every loaded line.
TEST(LineCounts, FollowObjectsThroughMovesHandOversAndDeletes) {
  LinkedServer s;
  ASSERT_TRUE(s.started()) << s.log().Dump();
  s.dir().Write("cache_obj/1/a", "{\"ENGINE_CONFIG\":\"machine.xml\"}\n");
  s.dir().Write("cache_obj/1/b", "{\"ENGINE_CONFIG\":\"machine.xml\"}\n");
  ASSERT_TRUE(s.BringUpManager());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(s.LoadLines({{1, "line1.xml"}, {2, "line1.xml"}}));
  ::testing::internal::GetCapturedStdout();
  CWorkshop& server = s.server();
  auto walked = [&](int line_id) {
    if (server.line_table().FactoryOf(line_id) == nullptr) return -1;
    int count = 0;
    for (const auto& entry : server.line_table().lines()) {
      server.line_table().FactoryOf(entry.first)->ForEachObject("", [&](CObject* object) {
        if (object->GetLineId() == line_id) ++count;
      });
    }
    return count;
  };
  auto counts = [&] {
    return std::vector<int>{server.ObjectCount(1), server.ObjectCount(2), server.ObjectCount(3)};
  };
  auto walks = [&] { return std::vector<int>{walked(1), walked(2), walked(3)}; };
  EXPECT_EQ(counts(), (std::vector<int>{2, 0, -1}));

  // The core acts on the line loaded last.
  COperateCore& core = *server.core();
  ASSERT_EQ(core.factory(), server.line_table().FactoryOf(2));
  const struct {
    std::function<bool()> act;
    std::vector<int> want;
  } steps[] = {
      {[&] { return core.CreateFromConfig("machine.xml", "n1"); }, {2, 1, -1}},
      {[&] { return core.CreateFromConfig("machine.xml", "n2"); }, {2, 2, -1}},
      {[&] { return core.SetLineId("n1", 1); }, {3, 1, -1}},
      {[&] { return core.SetLineId("n1", 1); }, {3, 1, -1}},
      // A line id no line has: counted nowhere, and back.
      {[&] { return core.SetLineId("n2", 3); }, {3, 0, -1}},
      {[&] { return core.SetLineId("n2", 2); }, {3, 1, -1}},
      // A handed-over object stays in its factory until the module deletes it.
      {[&] { return core.SaveObj("n1", "moved"); }, {3, 1, -1}},
      {[&] { return core.DeleteObj("n1"); }, {2, 1, -1}},
      {[&] { return !core.DeleteObj("n1"); }, {2, 1, -1}},
      {[&] { return core.DeleteObj("n2"); }, {2, 0, -1}},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(steps[i].act());
    EXPECT_EQ(counts(), steps[i].want);
    EXPECT_EQ(counts(), walks());
    server.ReleaseDeletedObjects();
  }
}

}  // namespace
}  // namespace links_test
