/*
 * Checks the factory with which a line creates, finds, numbers and deletes its objects, and the
 * snapshots it passes on. Create takes a name and a class name; the object is then found by name
 * until DeleteObj, which frees its name and index at once but leaves the object readable until
 * ReleaseDeleted returns its block to the class. Snapshots are JSON text that goes to the manager
 * through the host or to cache files through a writer thread. The fixture's host records what was
 * sent, and its counting pool shows which value blocks are still held.
 */
#include "server/objects/object_factory.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "interface/attr_types.h"
#include "network/s2s.pb.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/writer/files_manage.h"
#include "tests/objmodel/fake_host.h"
#include "tests/support/test_support.h"

namespace {

using objmodel_test::CountingPool;
using objmodel_test::FakeHost;
using testing_support::LogCapture;
using testing_support::TempDir;

// These are the indexes the fixture's AddCreator calls hand out, so they must follow the order of
// those calls.
constexpr int kLine = 0, kComp = 1, kEmpty = 2;

// The order of the members matters. The pool is installed before anything takes memory from it and
// outlives the rest, and the line is destroyed before the host, whose class set takes the line's
// objects back. factory_ belongs to line_ and must not be used after line_ is reset.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    CClassSet& classes = host_.classes;
    classes.AddCreator("Line", "TYPE_LINE");
    classes.AddCreator("Comp", "TYPE_COMPONENT");
    classes.AddCreator("Empty", "TYPE_COMPONENT");
    // Registered with an unknown type on purpose: the factory finds the class, but the class set
    // cannot make an object of it.
    classes.AddCreator("Typo", "TYPE_LINES");
    classes.AddAttribute(kComp, "n", VTYPE_INT, true);
    classes.AddAttribute(kComp, "big", VTYPE_INT64, true);
    classes.AddAttribute(kComp, "f", VTYPE_FLOAT, true);
    classes.AddAttribute(kComp, "g", VTYPE_FLOAT, true);
    classes.AddAttribute(kComp, "s", VTYPE_STRING, true);
    classes.AddAttribute(kComp, "hidden", VTYPE_INT, false);
    // An ordinary attribute that shares its name with a key the engine form of the snapshot writes
    // itself, so the tests can see which of the two wins.
    classes.AddAttribute(kComp, "ENGINE_SCRIPT", VTYPE_STRING, true);
    line_.reset(static_cast<CLine*>(classes.Create(&host_, kLine)));
    factory_ = line_->GetOwnFactory();
  }

  // A failed create is reported but does not end the test, so the result may be null. The object
  // belongs to the factory and the caller does not free it.
  CObject* Make(const char* name, const char* script = "Comp") {
    CObject* obj = factory_->Create(name, script);
    EXPECT_NE(obj, nullptr) << name;
    return obj;
  }

  CountingPool pool_;
  LogCapture log_;
  FakeHost host_;
  std::unique_ptr<CLine> line_;
  CLineFactory* factory_ = nullptr;
};

TEST_F(FactoryTest, FreedIndexesAreReusedLastFreedFirst) {
  CObject* a = Make("a");
  CObject* b = Make("b");
  Make("c");
  EXPECT_EQ(factory_->GetObjIndex("a"), 0);
  EXPECT_EQ(factory_->GetObjIndex("b"), 1);
  EXPECT_EQ(factory_->GetObjIndex("c"), 2);
  EXPECT_STREQ(b->GetName(), "b");
  EXPECT_STREQ(b->GetScript(), "Comp");
  EXPECT_EQ(b->GetFactory(), factory_);

  // Index 1 is freed first and 0 last, so d gets 0, the new b gets 1, and e, with no freed index
  // left, gets 3.
  factory_->DeleteObj(b);
  factory_->DeleteObj(a);
  EXPECT_TRUE(b->IsDeleted());
  EXPECT_EQ(factory_->FindObj("b"), nullptr);
  EXPECT_EQ(factory_->GetObjIndex("b"), -1);
  EXPECT_EQ(factory_->GetObjIndex(""), -1);

  Make("d");
  CObject* b2 = Make("b");  // the old name is free again
  Make("e");
  EXPECT_EQ(factory_->GetObjIndex("d"), 0);
  EXPECT_EQ(factory_->GetObjIndex("b"), 1);
  EXPECT_EQ(factory_->GetObjIndex("e"), 3);
  // The old b has not been released yet, so its block cannot serve the new object of the same
  // name.
  EXPECT_NE(b2, b);
  EXPECT_EQ(factory_->FindObj("b"), b2);
  EXPECT_FALSE(b2->IsDeleted());
  EXPECT_TRUE(log_.lines().empty()) << log_.Dump();
}

// The name index under churn: thousands of creates and deletes in a random
// order, checked against a plain map after every step, and the browse in
// name order. Freed indexes are still taken last-freed first.
TEST_F(FactoryTest, NamesStayFoundThroughCreatesAndDeletesInAnyOrder) {
  std::map<std::string, CObject*> live;
  std::vector<int> freed;
  // The fixed seed makes each run go through the same sequence, so a failure can be repeated.
  std::mt19937 random(11);
  for (int step = 0; step < 20000; ++step) {
    const std::string name = "n" + std::to_string(random() % 3000);
    auto known = live.find(name);
    if (known == live.end()) {
      // freed mirrors the factory's stack of free indexes, with the last one freed at the back. -2
      // stands for "nothing to reuse", because -1 is already what GetObjIndex returns for an
      // unknown name.
      const int expected = freed.empty() ? -2 : freed.back();
      CObject* object = Make(name.c_str());
      ASSERT_NE(object, nullptr);
      if (expected != -2) {
        EXPECT_EQ(factory_->GetObjIndex(name.c_str()), expected);
        freed.pop_back();
      }
      live.emplace(name, object);
    } else {
      // The index has to be read before the deletion, after which the name yields -1.
      freed.push_back(factory_->GetObjIndex(name.c_str()));
      factory_->DeleteObj(known->second);
      live.erase(known);
      EXPECT_EQ(factory_->FindObj(name.c_str()), nullptr);
    }
    // Releasing now and then, and not after each deletion, lets new objects be made both while
    // deleted ones are pending and from recycled blocks.
    if (step % 1000 == 0) factory_->ReleaseDeleted();
  }
  ASSERT_EQ(factory_->ObjectCount(), live.size());
  // The loop covers all 3000 names the random steps can produce, so names that are not live are
  // checked to be absent as well.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "n" + std::to_string(i);
    auto known = live.find(name);
    EXPECT_EQ(factory_->FindObj(name.c_str()), known != live.end() ? known->second : nullptr)
        << name;
  }
  std::vector<std::string> browsed;
  factory_->ForEachObject("n1", [&](CObject* object) { browsed.push_back(object->GetName()); });
  std::vector<std::string> expected;
  // The map sorts its keys as text, so n10 and n100 come before n11; the browse has to give the
  // same order.
  for (const auto& entry : live) {
    if (entry.first.rfind("n1", 0) == 0) expected.push_back(entry.first);
  }
  EXPECT_EQ(browsed, expected);
  // Pages of the same walk: each the slice of the whole, in order, with the
  // number of matches, whatever the offset.
  const struct {
    size_t offset;
    size_t limit;
  } pages[] = {{0, 10},
               {0, expected.size() + 5},
               {7, 13},
               {expected.size() - 3, 10},
               {expected.size(), 4},
               {expected.size() + 9, 4},
               {5, 0}};
  for (const auto& page : pages) {
    std::vector<std::string> got;
    const size_t total = factory_->ForEachObjectPage(
        "n1", page.offset, page.limit, [&](CObject* object) { got.push_back(object->GetName()); });
    EXPECT_EQ(total, expected.size());
    // Both ends are clamped: with offset size + 9, from and to both become size and the expected
    // slice is empty.
    const size_t from = std::min(page.offset, expected.size());
    const size_t to = std::min(expected.size(), from + page.limit);
    EXPECT_EQ(got, std::vector<std::string>(expected.begin() + from, expected.begin() + to))
        << page.offset << "+" << page.limit;
  }
}

TEST_F(FactoryTest, RefusedCreatesAndDeletes) {
  CObject* a = Make("a");
  a->SetConfig("a.xml");
  struct Case {
    const char* name;
    const char* script;
    const char* log;
  } cases[] = {
      {"x", "Nope", "ERROR, (CLineFactory::Create) no create, script:Nope "},
      {"x", "comp", "ERROR, (CLineFactory::Create) no create, script:comp "},
      {"a", "Comp", "ERROR, (CLineFactory::Create) object name empty or in use, name:a "},
      {"", "Comp", "ERROR, (CLineFactory::Create) object name empty or in use, name: "},
      {"x", "Typo", "ERROR, (CClassSet::Create) error class:Typo "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log_.Clear();
    EXPECT_EQ(factory_->Create(c.name, c.script), nullptr);
    EXPECT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.Count(c.log), 1) << log_.Dump();
  }
  EXPECT_EQ(factory_->FindObj("a"), a);
  // The Typo case got as far as the class set before it failed; x must not stay behind as a name
  // without an object.
  EXPECT_EQ(factory_->FindObj("x"), nullptr);

  factory_->DeleteObj(a);
  log_.Clear();
  // The pointer may be used again here because nothing has been released since the first deletion.
  factory_->DeleteObj(a);
  EXPECT_EQ(
      log_.Count("WARN, (CLineFactory::DeleteObj) object already deleted, config:a.xml,name:a "),
      1);

  // An object of another factory is not this factory's to delete.
  std::unique_ptr<CObject> stranger(host_.classes.Create(&host_, kComp));
  stranger->SetName("s");
  log_.Clear();
  factory_->DeleteObj(stranger.get());
  EXPECT_FALSE(stranger->IsDeleted());
  EXPECT_EQ(log_.Count("WARN, (CLineFactory::DeleteObj) object not in factory, name:s "), 1);
}

TEST_F(FactoryTest, TeardownGivesEveryObjectBackToItsClass) {
  CObject* a = Make("a");
  CObject* b = Make("b");
  a->SetString("s", "kept");
  b->SetInt64("big", 5);
  // One object is deleted but not released, the other is still alive, and the teardown has to
  // return both.
  factory_->DeleteObj(a);
  // The two blocks are a's text and b's 64-bit value.
  ASSERT_EQ(pool_.live(), 2u);

  line_.reset();
  EXPECT_EQ(pool_.live(), 0u);
  const ClassEntry* comp = host_.classes.GetClass(kComp);
  ASSERT_EQ(comp->free_objects.size(), 2u);
  const std::set<void*> blocks(comp->free_objects.begin(), comp->free_objects.end());
  EXPECT_EQ(blocks, (std::set<void*>{a, b}));
  // The line was destroyed through its unique_ptr and not recycled, so its class has no block to
  // hand out again.
  EXPECT_EQ(host_.classes.GetClass(kLine)->free_objects.size(), 0u);

  std::unique_ptr<CLine> line(static_cast<CLine*>(host_.classes.Create(&host_, kLine)));
  CObject* again = line->GetOwnFactory()->Create("c", "Comp");
  EXPECT_TRUE(blocks.count(again) == 1);
  // The new object may sit in the block where b held 5, and must read 0 all the same.
  EXPECT_EQ(again->QueryInt64("big"), 0);
}

// A deleted object lives on until ReleaseDeleted, then its block goes back
// to its class and the next object of the class takes it: a create/delete
// loop holds one block, not one per cycle.
TEST_F(FactoryTest, DeletedObjectsAreFreedByReleaseDeleted) {
  CObject* a = Make("a");
  a->SetString("s", "still readable");
  factory_->DeleteObj(a);
  CObject* b = Make("b");
  // a is deleted but not released, so b needs a block of its own. That makes two blocks in all,
  // and the count below stays at two through 1000 further cycles.
  EXPECT_NE(b, a);
  b->SetInt64("big", 5);
  EXPECT_EQ(a->QueryString("s"), std::string("still readable"));
  factory_->DeleteObj(b);
  EXPECT_EQ(pool_.live(), 2u);

  factory_->ReleaseDeleted();
  EXPECT_EQ(pool_.live(), 0u);
  EXPECT_EQ(host_.classes.GetClass(kComp)->free_objects.size(), 2u);
  factory_->ReleaseDeleted();  // nothing left to free

  for (int i = 0; i < 1000; ++i) {
    CObject* c = factory_->Create("c", "Comp");
    ASSERT_NE(c, nullptr);
    factory_->DeleteObj(c);
    factory_->ReleaseDeleted();
  }
  EXPECT_EQ(host_.classes.GetClass(kComp)->free_objects.size(), 2u);
  EXPECT_EQ(factory_->GetObjIndex("c"), -1);
}

TEST_F(FactoryTest, ObjectsTakeTheLineIdAndLinesKeepTheirOwnFactory) {
  // The id is copied when an object is created. It must be set on the line beforehand, and objects
  // made under another line keep their own.
  line_->SetLineId(7);
  EXPECT_EQ(Make("a")->GetLineId(), 7);

  CLine* sub = static_cast<CLine*>(Make("sub", "Line"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetFactory(), factory_);
  ASSERT_NE(sub->GetOwnFactory(), factory_);
  EXPECT_EQ(sub->GetOwnFactory()->GetLine(), sub);
  sub->SetLineId(9);
  // The name "a" is already used in the outer factory; each factory has its own names, so this is
  // not a duplicate.
  CObject* inner = sub->GetOwnFactory()->Create("a", "Comp");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetLineId(), 9);
  EXPECT_EQ(factory_->FindObj("a")->GetLineId(), 7);
}

TEST_F(FactoryTest, SnapshotDocuments) {
  CObject* a = Make("a");
  a->SetConfig("cfg.xml");
  a->SetInt("n", 7);
  a->SetInt64("big", -(1LL << 40));
  a->SetFloat("f", 0.1f);
  a->SetFloat("g", 2.0f);
  a->SetString("s", "q\"\\\x01\xBD\xE2");  // escapes; GBK bytes pass as they are
  a->SetInt("hidden", 5);
  a->SetString("ENGINE_SCRIPT", "mine");
  // Keys are in byte order, which puts the capitals of the ENGINE_ keys first. 0.1f is widened to
  // double before printing, hence 0.10000000149011612, and a whole float keeps its ".0". The
  // hidden attribute is absent because it is not marked for saving.
  const std::string values =
      "\"big\":-1099511627776,\"f\":0.10000000149011612,\"g\":2.0,\"n\":7,"
      "\"s\":\"q\\\"\\\\\\u0001\xBD\xE2\"}\n";
  std::string text = "stale";
  EXPECT_TRUE(a->Save(text, true));
  // With the engine keys the class name "Comp" takes the place of the attribute's "mine"; without
  // them the attribute's own value is written.
  EXPECT_EQ(text, "{\"ENGINE_CONFIG\":\"cfg.xml\",\"ENGINE_SCRIPT\":\"Comp\"," + values);
  EXPECT_TRUE(a->Save(text, false));
  EXPECT_EQ(text, "{\"ENGINE_SCRIPT\":\"mine\"," + values);

  CObject* empty = Make("e", "Empty");
  empty->Save(text, true);
  EXPECT_EQ(text, "{\"ENGINE_CONFIG\":\"\",\"ENGINE_SCRIPT\":\"Empty\"}\n");
  empty->Save(text, false);
  // With no saved attributes and no engine keys the document has no member at all and is written
  // as null, not as {}.
  EXPECT_EQ(text, "null\n");
}

// The snapshot the JSON writer makes of the same values, for comparison.
std::string WriterSnapshot(CObject* object, bool with_engine) {
  Json::Value doc;
  // The attribute "hidden" is left out because it is not saved. The order of the names does not
  // matter, as Json::Value keeps its members sorted by key.
  for (const char* name : {"n", "big", "f", "g", "s", "ENGINE_SCRIPT"}) {
    switch (object->GetAttrType(name)) {
      case VTYPE_INT:
        doc[name] = object->QueryInt(name);
        break;
      case VTYPE_INT64:
        doc[name] = static_cast<Json::Int64>(object->QueryInt64(name));
        break;
      case VTYPE_FLOAT:
        doc[name] = static_cast<double>(object->QueryFloat(name));
        break;
      default:
        doc[name] = object->QueryString(name);
        break;
    }
  }
  // This has to follow the loop, so that the class name overwrites the ENGINE_SCRIPT attribute.
  if (with_engine) {
    doc["ENGINE_CONFIG"] = object->GetConfig();
    doc["ENGINE_SCRIPT"] = object->GetScript();
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, doc) + "\n";
}

// Snapshots are written byte for byte as the JSON writer writes them, across
// the range of every type and the texts that need escapes.
TEST_F(FactoryTest, SnapshotsMatchTheJsonWriterForEveryValue) {
  CObject* a = Make("a");
  a->SetConfig("cfg.xml");
  // The list holds both zeros, the smallest denormal, the largest values, and infinities and NaN,
  // for which JSON has no number; there the writer's own output is the measure.
  const float floats[] = {0.0f,
                          -0.0f,
                          1e-45f,
                          1.17549435e-38f,
                          3.4028235e38f,
                          -3.4028235e38f,
                          0.1f,
                          100.0f,
                          1e20f,
                          -2.5f,
                          1e-7f,
                          16777216.0f,
                          123456.789f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  const int ints[] = {0, 1, -1, INT_MIN, INT_MAX};
  const long long bigs[] = {0, INT64_MIN, INT64_MAX, 1LL << 40};
  const char* texts[] = {"",     "plain", "a/b c~",   "q\"",       "back\\slash",
                         "\x01", "\x7F",  "\xBD\xE2", "tab\there", "\xE2\x82\xAC"};
  // Sixteen rounds are enough to use every entry of all four lists.
  for (size_t i = 0; i < 16; ++i) {
    a->SetFloat("f", floats[i % 16]);
    // 7 and 16 have no common factor, so g also goes through all sixteen floats, and never with
    // the same entry as f: i = 0 pairs entry 0 with entry 3, i = 1 entry 1 with entry 10.
    a->SetFloat("g", floats[(i * 7 + 3) % 16]);
    a->SetInt("n", ints[i % 5]);
    a->SetInt64("big", bigs[i % 4]);
    a->SetString("s", texts[i % 10]);
    a->SetString("ENGINE_SCRIPT", texts[(i + 3) % 10]);
    for (bool with_engine : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (with_engine ? " with engine" : ""));
      std::string text;
      a->Save(text, with_engine);
      EXPECT_EQ(text, WriterSnapshot(a, with_engine));
    }
  }
}

TEST_F(FactoryTest, SaveObjectSendsTheSnapshotToTheManager) {
  // An unknown name gives false without a message to the manager and without a log line.
  EXPECT_FALSE(factory_->SaveObject("nobody", "i"));
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_TRUE(log_.lines().empty());

  CObject* a = Make("a");
  a->SetInt("n", 3);
  EXPECT_TRUE(factory_->SaveObject("a", "info text"));
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].first, s2s::SaveObject_Request);
  s2s::SaveDataRequest request;
  ASSERT_TRUE(request.ParseFromString(host_.sent[0].second));
  std::string snapshot;
  // The manager gets the form without the engine keys.
  a->Save(snapshot, false);
  EXPECT_EQ(request.uid(), "a");
  EXPECT_EQ(request.val(), snapshot);
  EXPECT_EQ(request.logic_val(), "info text");
  EXPECT_EQ(log_.Count("INFO, (CLineFactory::SaveObject) save object:a success "), 1);

  host_.send_ok = false;
  // The result follows what the host reports for the send. A failed send is logged and leaves the
  // object in place.
  EXPECT_FALSE(factory_->SaveObject("a", ""));
  EXPECT_EQ(log_.Count("INFO, (CLineFactory::SaveObject) save object:a failed "), 1);
  EXPECT_FALSE(a->IsDeleted());
}

TEST_F(FactoryTest, CacheRecordsReachTheWriter) {
  TempDir root;
  ASSERT_EQ(mkdir(root.File("cache_obj").c_str(), 0755), 0);
  CFilesManage writer;
  writer.SetRoot(root.path());
  writer.StartThread();

  // 63 characters are the longest name the cache accepts; 64 are refused for saving and removing
  // alike.
  const std::string longest(63, 'n');
  const std::string too_long(64, 'n');
  CObject* a = Make("a");
  a->SetConfig("a.xml");
  a->SetString("s", "v");
  CObject* b = Make(longest.c_str());
  CObject* c = Make(too_long.c_str());
  EXPECT_TRUE(CLineFactory::SaveToCache(7, a, &writer));
  EXPECT_TRUE(CLineFactory::SaveToCache(7, b, &writer));
  log_.Clear();
  EXPECT_FALSE(CLineFactory::SaveToCache(7, c, &writer));
  EXPECT_FALSE(CLineFactory::RemoveCache(7, too_long.c_str(), &writer));
  EXPECT_EQ(
      log_.Count("ERROR, (CLineFactory::SaveToCache) object name too long, name:" + too_long + " "),
      1);
  EXPECT_EQ(
      log_.Count("ERROR, (CLineFactory::RemoveCache) object name too long, name:" + too_long + " "),
      1);
  EXPECT_EQ(log_.lines().size(), 2u);
  // The files are written on the writer's thread, so they can be read only after it has been
  // joined.
  writer.StopAndJoin();

  std::string text, want;
  ASSERT_TRUE(testing_support::ReadFile(root.File("cache_obj/7/a"), &text));
  a->Save(want, true);
  // The cache holds the form with the engine keys, unlike the snapshot sent to the manager.
  EXPECT_EQ(text, want);
  EXPECT_TRUE(testing_support::FileExists(root.File("cache_obj/7/" + longest)));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.File("cache_obj/7"))) {
    (void)entry;
    ++files;
  }
  // Just a and the 63-character name are there, so the refused name left no file behind, not even
  // under a shortened name.
  EXPECT_EQ(files, 2u);

  // The writer can be started again after a join, and the removal is carried out by its thread
  // just as the writes were.
  writer.StartThread();
  EXPECT_TRUE(CLineFactory::RemoveCache(7, "a", &writer));
  writer.StopAndJoin();
  EXPECT_FALSE(testing_support::FileExists(root.File("cache_obj/7/a")));
  EXPECT_TRUE(testing_support::FileExists(root.File("cache_obj/7/" + longest)));
}

// EXPECT_DEATH compares its pattern with what the dying process writes to stderr, so the log has
// to be sent there.
void StderrSink(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

// Growth happens at next index 1 and 3 (to 2 and 6 entries); with a limit
// of 4 the growth due at next index 7 ends the process.
TEST(FactoryDeathTest, GrowthPastTheLimitAborts) {
  // In this style the child process runs the test again from its start up to the death statement,
  // which is why the setup above it must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeHost host;
  host.classes.AddCreator("Comp", "TYPE_COMPONENT");
  CLineFactory factory(&host, nullptr, &host.classes, 4);
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  // These six creates stay within the last table size the limit of 4 still lets through; "g" would
  // be the seventh.
  for (const char* name : names) ASSERT_NE(factory.Create(name, "Comp"), nullptr);
  EXPECT_DEATH(
      {
        SetLogSink(&StderrSink, nullptr);
        factory.Create("g", "Comp");
      },
      "ERROR, \\(CLineFactory::Create\\) too many object created, abort! ");
  // Freed entries are reused before the table grows.
  factory.DeleteObj(factory.FindObj("a"));
  // The create in the child process did not touch this factory, so "g" is still unused here.
  // Deleting a freed its index at once, without ReleaseDeleted, and g takes it without any growth.
  EXPECT_NE(factory.Create("g", "Comp"), nullptr);
}

}  // namespace
