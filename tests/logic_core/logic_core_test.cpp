// The logic core's object services on an in-process server: attribute
// access, object creation, snapshots and their cache files, the line id that
// names the cache directory, appended attributes, timers and order ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interface/i_logic_feed.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "tests/logic_core/core_fixture.h"

namespace {

using testing_support::FileExists;
using testing_support::ReadFile;

class LogicCore : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    LoadLine();
    ASSERT_TRUE(core()->CreateFromConfig("press.xml", "p")) << log_.Dump();
    log_.Clear();
  }
  CObject* Find(const char* name) { return core()->factory()->FindObj(name); }
};

using LogicCoreNoLine = CoreFixture;
using LogicCoreRestore = CoreFixture;

TEST_F(LogicCoreNoLine, ObjectOperationsFailAsIfNotFound) {
  log_.Clear();
  EXPECT_FALSE(core()->CreateFromConfig("press.xml", "p"));
  EXPECT_EQ(
      log_.Count("ERROR, (COperateCore::CreateFromConfig) no line loaded yet, config:press.xml"), 1)
      << log_.Dump();
  EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
  EXPECT_FALSE(core()->SaveObj("p", "info"));
  EXPECT_TRUE(log_.Contains("ERROR, (COperateCore::SaveObj) can not find obj:p,info:info"));
  EXPECT_FALSE(core()->DeleteObj("p"));
  EXPECT_EQ(core()->GetLineId("p"), -1);
  EXPECT_FALSE(core()->SetLineId("p", 3));
  EXPECT_FALSE(core()->SetInt("p", "hp", 1));
  EXPECT_EQ(core()->GetInt("p", "hp"), 0);
  EXPECT_FALSE(core()->SetFloat("p", "speed", 1));
  EXPECT_EQ(core()->GetFloat("p", "speed"), 0.0f);
  EXPECT_FALSE(core()->SetString("p", "label", "x"));
  EXPECT_STREQ(core()->GetString("p", "label"), "");
  for (const char* op : {"SetInt", "GetInt", "SetFloat", "GetFloat", "SetString", "GetString"}) {
    EXPECT_EQ(log_.Count(std::string("WARN, (COperateCore::") + op + ") object not found, id:p"), 1)
        << op;
  }
}

// One row per attribute type and outcome; each row runs the type's setter
// and getter.
struct AttrCase {
  const char* type;  // Int, Float, String
  const char* name;
  const char* attr;
  const char* warning;  // "" when both calls succeed
};

const AttrCase kAttrCases[] = {
    {"Int", "p", "hp", ""},
    {"Int", "nobody", "hp", "object not found, id:nobody, property:hp"},
    {"Int", "p", "nope", "property not found, id:p, property:nope"},
    {"Int", "p", "speed", "property type error, id:p, property:speed"},
    {"Int", "p", "serial", "property type error, id:p, property:serial"},
    {"Int", "p", "label", "property type error, id:p, property:label"},
    {"Float", "p", "speed", ""},
    {"Float", "nobody", "speed", "object not found, id:nobody, property:speed"},
    {"Float", "p", "hp", "property type error, id:p, property:hp"},
    {"Float", "p", "serial", "property type error, id:p, property:serial"},
    {"String", "p", "label", ""},
    {"String", "p", "nope", "property not found, id:p, property:nope"},
    {"String", "p", "hp", "property type error, id:p, property:hp"},
    {"String", "p", "serial", "property type error, id:p, property:serial"},
};

TEST_F(LogicCore, AttributeAccessTable) {
  for (const AttrCase& c : kAttrCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name + "." + c.attr);
    log_.Clear();
    const std::string type = c.type;
    const bool ok = *c.warning == '\0';
    bool set = false;
    if (type == "Int") {
      set = core()->SetInt(c.name, c.attr, -77);
      EXPECT_EQ(core()->GetInt(c.name, c.attr), ok ? -77 : 0);
    } else if (type == "Float") {
      set = core()->SetFloat(c.name, c.attr, 0.25f);
      EXPECT_EQ(core()->GetFloat(c.name, c.attr), ok ? 0.25f : 0.0f);
    } else {
      set = core()->SetString(c.name, c.attr, "two words");
      EXPECT_STREQ(core()->GetString(c.name, c.attr), ok ? "two words" : "");
    }
    EXPECT_EQ(set, ok);
    if (ok) {
      EXPECT_TRUE(log_.lines().empty()) << log_.Dump();
    } else {
      EXPECT_EQ(log_.Count("WARN, (COperateCore::Set" + type + ") " + c.warning), 1) << log_.Dump();
      EXPECT_EQ(log_.Count("WARN, (COperateCore::Get" + type + ") " + c.warning), 1) << log_.Dump();
    }
  }
  // Refused sets left the configured values alone: no conversion happened.
  EXPECT_EQ(Find("p")->QueryFloat("speed"), 0.25f);
  EXPECT_EQ(Find("p")->QueryInt64("serial"), 0);
}

TEST_F(LogicCore, StringsAreCopiedAndStartEmpty) {
  EXPECT_STREQ(core()->GetString("p", "label"), "");
  std::string text = "first";
  ASSERT_TRUE(core()->SetString("p", "label", text.c_str()));
  text = "other";
  EXPECT_STREQ(core()->GetString("p", "label"), "first");
}

TEST_F(LogicCore, CreateFromConfig) {
  EXPECT_FALSE(core()->CreateFromConfig("", "x"));
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::CreateFromConfig) config is empty"), 1);

  log_.Clear();
  EXPECT_FALSE(core()->CreateFromConfig("missing.xml", "x"));
  EXPECT_FALSE(log_.Contains("COperateCore::CreateFromConfig")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("CResource::LoadObjectConfig")) << log_.Dump();

  // An empty name takes the record's ID, which also goes into "ID".
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", ""));
  EXPECT_STREQ(core()->GetString("press1", "ID"), "press1");
  EXPECT_EQ(core()->GetInt("press1", "hp"), 10);
  EXPECT_EQ(core()->GetFloat("press1", "speed"), 1.5f);
  EXPECT_STREQ(Find("press1")->GetConfig(), "press.xml");
  EXPECT_STREQ(Find("press1")->GetScript(), "Press");
  EXPECT_EQ(core()->GetLineId("press1"), kLine);
  EXPECT_STREQ(core()->GetString("p", "ID"), "p");

  ASSERT_TRUE(core()->SetInt("press1", "hp", 99));
  log_.Clear();
  EXPECT_FALSE(core()->CreateFromConfig("press.xml", ""));
  EXPECT_EQ(log_.Count("WARN, (COperateCore::CreateFromConfig) object is exist, name:press1"), 1);
  EXPECT_EQ(core()->GetInt("press1", "hp"), 99);

  log_.Clear();
  EXPECT_FALSE(core()->CreateFromConfig("ghost.xml", ""));
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::CreateFromConfig) create obj:Ghost failed"), 1)
      << log_.Dump();
  EXPECT_EQ(core()->GetLineId("ghost1"), -1);
  EXPECT_EQ(core()->GetLineId("nobody"), -1);
}

// A deleted object stays until the next tick (the call that deleted it may
// still use it), then its block goes back to its class: a create/delete loop
// holds one block however long it runs.
TEST_F(LogicCore, DeletedObjectsAreFreedOnTheTick) {
  int press = -1;
  ASSERT_TRUE(server_->GetClassSet().GetIndex("Press", press));
  const std::vector<void*>& free_blocks = server_->GetClassSet().GetClass(press)->free_objects;
  const size_t before = free_blocks.size();
  CObject* p = Find("p");
  ASSERT_TRUE(core()->DeleteObj("p"));
  EXPECT_EQ(free_blocks.size(), before);
  EXPECT_TRUE(p->IsDeleted());

  server_->on_timer();
  ASSERT_EQ(free_blocks.size(), before + 1);
  EXPECT_EQ(free_blocks.back(), p);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(core()->CreateFromConfig("press.xml", "q"));
    ASSERT_TRUE(core()->DeleteObj("q"));
    server_->ReleaseDeletedObjects();
  }
  EXPECT_EQ(free_blocks.size(), before + 1);
}

TEST_F(LogicCore, NamesThatCannotBeFileNamesAreRefused) {
  const std::string longest(63, 'n');
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", longest.c_str()));
  struct {
    const char* config;
    std::string name;
    std::string refused;  // the name the ERROR line gives
  } cases[] = {
      {"press.xml", std::string(64, 'n'), std::string(64, 'n')},
      {"press.xml", "a/b", "a/b"},
      {"press.xml", ".", "."},
      {"press.xml", "..", ".."},
      // Never restored; the second is the name of the writer's partial file.
      {"press.xml", ".p", ".p"},
      {"press.xml", ".writing", ".writing"},
      {"slash.xml", "", "a/b"},  // the record's ID stands in for the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    log_.Clear();
    EXPECT_FALSE(core()->CreateFromConfig(c.config, c.name.c_str()));
    EXPECT_EQ(log_.Count("ERROR, (COperateCore::CreateFromConfig) invalid object name, name:" +
                         c.refused + " "),
              1)
        << log_.Dump();
    EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
    EXPECT_EQ(core()->GetLineId(c.refused.c_str()), -1);
  }
}

TEST_F(LogicCore, SnapshotIsWrittenOnlyWhileOpenUnderTheLine) {
  FlushWriter();
  std::string text;
  ASSERT_TRUE(ReadFile(CacheFile(kLine, "p"), &text));
  EXPECT_NE(text.find("\"ENGINE_CONFIG\":\"press.xml\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"ID\":\"p\""), std::string::npos) << text;
  EXPECT_FALSE(FileExists(CacheFile(0, "p")));

  server_->SetState(kStateNotReady);
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", "q"));
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(kLine, "q")));
  EXPECT_FALSE(FileExists(CacheFile(0, "q")));
}

TEST_F(LogicCore, CacheFileFollowsTheLineId) {
  server_->SetState(kStateNotReady);
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", "q"));
  ASSERT_TRUE(core()->SetInt("p", "hp", 42));

  ASSERT_TRUE(core()->SetLineId("p", 9));
  ASSERT_TRUE(core()->SetLineId("q", 9));
  EXPECT_EQ(core()->GetLineId("p"), 9);
  EXPECT_FALSE(core()->SetLineId("nobody", 9));
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(kLine, "p")));
  std::string text;
  ASSERT_TRUE(ReadFile(CacheFile(9, "p"), &text));
  EXPECT_NE(text.find("\"hp\":42"), std::string::npos) << text;
  // An object without a cache file gets none by moving.
  EXPECT_FALSE(FileExists(CacheFile(9, "q")));

  // Deleting removes the file, under the line the object was on last.
  ASSERT_TRUE(core()->DeleteObj("p"));
  EXPECT_FALSE(core()->DeleteObj("p"));
  EXPECT_EQ(core()->GetLineId("p"), -1);
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(9, "p")));
}

// A cached object's file follows its saved values, once a tick, while OPEN.
TEST_F(LogicCore, CacheFileFollowsSavedValuesOnTheTick) {
  FlushWriter();
  const std::string file = CacheFile(kLine, "p");
  auto text = [&] {
    std::string t;
    ReadFile(file, &t);
    return t;
  };
  ASSERT_TRUE(core()->SetInt("p", "hp", 1));
  ASSERT_TRUE(core()->SetInt("p", "hp", 2));
  ASSERT_TRUE(core()->SetFloat("p", "speed", 1.5f));
  ASSERT_TRUE(Find("p")->SetInt64("serial", 1LL << 40));
  FlushWriter();
  EXPECT_EQ(text().find("\"hp\":2"), std::string::npos) << "written before the tick";
  server_->on_timer();
  FlushWriter();
  EXPECT_NE(text().find("\"hp\":2,"), std::string::npos) << text();
  EXPECT_NE(text().find("\"serial\":1099511627776,\"speed\":1.5}"), std::string::npos) << text();

  // Unchanged, the same value again or an attribute that is not saved: the
  // tick writes nothing (the removed file stays away).
  std::remove(file.c_str());
  ASSERT_TRUE(core()->SetInt("p", "hp", 2));
  ASSERT_TRUE(core()->SetString("p", "label", "not saved"));
  server_->on_timer();
  FlushWriter();
  EXPECT_FALSE(FileExists(file));
  // The object is still known to have its file: the next change writes it.
  ASSERT_TRUE(core()->SetInt("p", "hp", 3));
  server_->on_timer();
  FlushWriter();
  EXPECT_NE(text().find("\"hp\":3,"), std::string::npos) << text();

  // Changes before OPEN are not the OPEN server's.
  server_->SetState(kStateNotReady);
  ASSERT_TRUE(core()->SetInt("p", "hp", 4));
  server_->on_timer();
  server_->SetState(kStateOpen);
  server_->on_timer();
  FlushWriter();
  EXPECT_NE(text().find("\"hp\":3,"), std::string::npos) << text();

  // A deleted object is not written back, and its file goes.
  ASSERT_TRUE(core()->CreateFromConfig("press.xml", "q"));
  ASSERT_TRUE(core()->SetInt("q", "hp", 5));
  ASSERT_TRUE(core()->DeleteObj("q"));
  // A hand-over the manager link cannot take keeps the object and its file.
  ASSERT_TRUE(core()->SetInt("p", "hp", 6));
  EXPECT_FALSE(core()->SaveObj("p", ""));
  server_->on_timer();
  FlushWriter();
  EXPECT_NE(text().find("\"hp\":6,"), std::string::npos) << text();
  EXPECT_FALSE(FileExists(CacheFile(kLine, "q")));
}

TEST_F(LogicCoreRestore, RestoredObjectsTakeTheLineAndMoveTheirFile) {
  dir_.Write("cache_obj/5/r",
             "{\"ENGINE_CONFIG\":\"press.xml\",\"ENGINE_SCRIPT\":\"Press\",\"hp\":33}\n");
  LoadLine();
  EXPECT_TRUE(logic_.Has("restored 5 r"));
  EXPECT_EQ(core()->GetInt("r", "hp"), 33);
  EXPECT_EQ(core()->GetLineId("r"), kLine);

  // Its file follows its values like that of an object made while OPEN.
  ASSERT_TRUE(core()->SetInt("r", "hp", 44));
  server_->on_timer();
  FlushWriter();
  std::string text;
  ASSERT_TRUE(ReadFile(CacheFile(kLine, "r"), &text));
  EXPECT_NE(text.find("\"hp\":44"), std::string::npos) << text;

  ASSERT_TRUE(core()->SetLineId("r", 8));
  FlushWriter();
  EXPECT_FALSE(FileExists(CacheFile(kLine, "r")));
  EXPECT_TRUE(FileExists(CacheFile(8, "r")));
}

TEST_F(LogicCore, AddRefusesAndAppends) {
  int press = -1;
  ASSERT_TRUE(server_->GetClassSet().GetIndex("Press", press));
  EXPECT_EQ(core()->Add(press, "x", 6, false), -1);
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) property type error, prop:x,type:6"), 1);
  EXPECT_EQ(core()->Add(-1, "x", VTYPE_INT, false), -1);
  EXPECT_EQ(core()->Add(99, "x", VTYPE_INT, false), -1);
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) class index exceed scale, name:x"), 2);
  EXPECT_EQ(core()->Add(press, "hp", VTYPE_INT, true), -1);
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) property already exists, name:hp"), 1);

  const AttrTable* attrs = server_->GetClassSet().GetAttrTable(press);
  const int count = attrs->Count();
  EXPECT_EQ(core()->Add(press, "fresh", VTYPE_STRING, true), count);
  EXPECT_EQ(attrs->Get(count).save, kSaveBit);
  EXPECT_EQ(core()->Add(press, "plain", VTYPE_INT, false), count + 1);
  EXPECT_EQ(attrs->Get(count + 1).save, kSaveModeNone);
}

int g_timer_runs = 0;
int CountRun(ILogicCore*, const char* name, const char* id, unsigned) {
  if (std::string(name) == "t" && std::string(id) == "a") ++g_timer_runs;
  return 0;
}

// The named timers' clock is the test's.
class LogicCoreTimers : public LogicCore {
 protected:
  LogicCoreTimers() {
    timer_clock_ = [this] { return now_ms_; };
  }
  uint32_t now_ms_ = 1000;
};

TEST_F(LogicCoreTimers, TimersAndOrderIds) {
  g_timer_runs = 0;
  uint32_t& now_ms = now_ms_;
  ASSERT_TRUE(core()->AddTimer("t", CountRun, "a", 1, 2));
  EXPECT_FALSE(core()->AddTimer("t", CountRun, "b", 1, 0));
  EXPECT_EQ(log_.Count("WARN, (CTimer::Add) timer already exists, Id:b,timer:t"), 1);
  EXPECT_TRUE(core()->HasTimer("t"));
  for (int tick = 0; tick < 3; ++tick) {
    now_ms += 3;
    server_->on_timer();
  }
  EXPECT_EQ(g_timer_runs, 2);
  EXPECT_FALSE(core()->HasTimer("t"));

  ASSERT_TRUE(core()->AddTimer("t", CountRun, "a", 1, 0));
  EXPECT_TRUE(core()->DelTimer("t", "b"));
  EXPECT_TRUE(core()->HasTimer("t"));
  EXPECT_TRUE(core()->DelTimer("t", ""));
  EXPECT_FALSE(core()->HasTimer("t"));

  EXPECT_STREQ(core()->GetOrderId("ORD", 5), "ORD_5_1");
  EXPECT_STREQ(core()->GetOrderId("LOT", 5), "LOT_5_2");
  EXPECT_STREQ(core()->GetOrderId("ORD", 6), "ORD_6_1");
}

TEST_F(LogicCore, TraceAndResourcePath) {
  core()->Trace("some text");
  EXPECT_EQ(log_.Count("INFO, (COperateCore::Trace) some text "), 1) << log_.Dump();
  EXPECT_EQ(std::string(core()->GetResourcePath()), dir_.path() + "/res");
}

// The running server hands a change on from its loop, after the call that
// made it, within the same pump of the engine.
TEST_F(LogicCore, FeedHandsChangesOnFromTheLoop) {
  ILogicFeed* feed = GetLogicFeed(core());
  ASSERT_NE(feed, nullptr);
  std::vector<std::string> got;
  feed->SetEntry(
      [](void* context, unsigned long long id, const FeedChange* change) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::to_string(id) + " " + change->object + " " + change->attr + " " +
            std::to_string(change->int_value));
      },
      &got);
  const char* attrs[] = {"hp"};
  ASSERT_EQ(feed->Subscribe(7, "p", attrs, 1, nullptr), kFeedSubscribed);
  ASSERT_TRUE(core()->SetInt("p", "hp", 42));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(Pump([&] { return !got.empty(); }));
  // The value it had when followed was still waiting: the newer one took
  // its place.
  EXPECT_EQ(got, (std::vector<std::string>{"7 p hp 42"}));
  feed->UnsubscribeAll(7);
}

}  // namespace
