/*
 * Runs objects built from a CClassSet through typed setters, queries and config loading, and
 * compares the returned values, the log text and, where memory matters, the pool blocks taken and
 * given back. The fixture registers a four-attribute class and creates one object from it with a
 * null host, while the last test builds a FakeHost, a resource directory and a factory because
 * loading by file name needs them. Small helpers turn results into strings, so that lambdas over
 * different value types fit one table and one comparison. Within a test the object, the log and
 * the pool counters carry over from step to step, so the order of the checks matters.
 */
#include "server/objects/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "interface/attr_types.h"
#include "server/objects/class_set.h"
#include "server/objects/object_factory.h"
#include "server/objects/resource.h"
#include "tests/objmodel/fake_host.h"
#include "tests/support/test_support.h"

namespace {

using objmodel_test::CountingPool;
using objmodel_test::FakeHost;
using testing_support::LogCapture;

std::string B(bool v) { return v ? "true" : "false"; }
std::string N(long long v) { return std::to_string(v); }
// Stream formatting drops trailing zeros and keeps the sign of zero: 2.5f gives "2.5" where
// std::to_string would give "2.500000", and -0.0f gives "-0", which the signed-zero steps rely on.
std::string F(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
// The quotes make an empty text show up as '' in a failure message. The argument must not be null,
// since it is appended to a std::string.
std::string S(const char* v) { return std::string("'") + v + "'"; }

struct Names : IStringList {
  void Clear() override { names.clear(); }
  void Append(const char* text) override { names.emplace_back(text); }
  // Starts with a leftover entry, so the exact comparison in AttributeDirectory passes only if
  // GetAttrNames clears the list before it appends.
  std::vector<std::string> names{"stale"};
};

// Class "Obj": i int (0), l int64 (1), f float (2), s string (3).
class ObjectTest : public ::testing::Test {
 protected:
  // Attributes are numbered in the order they are added, and the ByIndex calls below depend on it:
  // moving a line here changes what index 0 to 3 means in the tests.
  ObjectTest() {
    classes_.AddCreator("Obj", "TYPE_COMPONENT");
    classes_.AddAttribute(0, "i", VTYPE_INT, false);
    classes_.AddAttribute(0, "l", VTYPE_INT64, false);
    classes_.AddAttribute(0, "f", VTYPE_FLOAT, false);
    classes_.AddAttribute(0, "s", VTYPE_STRING, false);
    // The second argument selects the class by its position in the set, 0 being the first one
    // added. The unique_ptr owns the result.
    obj_.reset(classes_.Create(nullptr, 0));
    // Both texts come back in the expected log lines: the name in index errors ("obj1 "), the
    // config in type and name errors ("desc:cfg ").
    obj_->SetName("obj1");
    obj_->SetConfig("cfg");
  }

  CountingPool pool_;  // outlives every object
  // In place before the class is registered, so a line logged during setup would break the tests
  // that expect an empty log without clearing it first.
  LogCapture log_;
  CClassSet classes_;
  // Declared last and therefore destroyed first, while the class set, the log capture and the pool
  // still exist.
  std::unique_ptr<CObject> obj_;
};

// One object, one script: each step runs on the state the earlier ones left
// and states its result, its one log line (or none) and the pool blocks it
// takes and gives back.
TEST_F(ObjectTest, SetAndQueryFamily) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    const char* label;
    std::function<std::string(CObject&)> run;
    std::string want;
    // Matched as part of the captured output; left empty, the step must log nothing.
    std::string log = "";
    int taken = 0;
    int given = 0;
  };
  // The log text runs its fields together without spaces, as in "f,not type:VTYPE_INTdesc:cfg ",
  // and the steps have to repeat it exactly.
  const std::string mismatch = "property type not match, name:";
  // The block counts add up over the table. The int64 takes one block at 1 << 40 and keeps it,
  // even when set back to 0. The text takes one for "abc" and then swaps it three times, for "",
  // "hello" and "ello". That makes 5 taken and 3 given back, so 2 are held at the end. The "ello"
  // step passes a pointer into the block being replaced, so the text must be copied before that
  // block is given back.
  const Step steps[] = {
      {"int set by name", [](CObject& o) { return B(o.SetInt("i", 5)); }, "true"},
      {"int query by name", [](CObject& o) { return N(o.QueryInt("i")); }, "5"},
      {"int set by index", [](CObject& o) { return B(o.SetIntByIndex(0, -7)); }, "true"},
      {"int query by index", [](CObject& o) { return N(o.QueryIntByIndex(0)); }, "-7"},
      {"int on a float attribute", [](CObject& o) { return B(o.SetInt("f", 1)); }, "false",
       "WARN, (CObject::SetInt) " + mismatch + "f,not type:VTYPE_INTdesc:cfg "},
      {"float left alone", [](CObject& o) { return F(o.QueryFloat("f")); }, "0"},
      {"int64 never set", [](CObject& o) { return N(o.QueryInt64("l")); }, "0"},
      {"int64 0 takes no block", [](CObject& o) { return B(o.SetInt64("l", 0)); }, "true"},
      {"int64 change takes a block", [](CObject& o) { return B(o.SetInt64("l", 1LL << 40)); },
       "true", "", 1},
      {"int64 by index keeps the block", [](CObject& o) { return B(o.SetInt64ByIndex(1, -3)); },
       "true"},
      {"int64 query by index", [](CObject& o) { return N(o.QueryInt64ByIndex(1)); }, "-3"},
      {"int64 back to 0 keeps the block", [](CObject& o) { return B(o.SetInt64("l", 0)); }, "true"},
      {"int64 query", [](CObject& o) { return N(o.QueryInt64("l")); }, "0"},
      {"float", [](CObject& o) { return B(o.SetFloat("f", 2.5f)); }, "true"},
      {"float query", [](CObject& o) { return F(o.QueryFloat("f")); }, "2.5"},
      {"float -0", [](CObject& o) { return B(o.SetFloat("f", -0.0f)); }, "true"},
      {"float +0 equals -0: not stored", [](CObject& o) { return B(o.SetFloatByIndex(2, 0.0f)); },
       "true"},
      {"float still -0", [](CObject& o) { return F(o.QueryFloatByIndex(2)); }, "-0"},
      {"float NaN", [=](CObject& o) { return B(o.SetFloat("f", nan)); }, "true"},
      {"float is NaN", [](CObject& o) { return B(std::isnan(o.QueryFloat("f"))); }, "true"},
      {"NaN replaced", [](CObject& o) { return B(o.SetFloat("f", 0.0f)); }, "true"},
      {"float query after NaN", [](CObject& o) { return F(o.QueryFloat("f")); }, "0"},
      {"text never set", [](CObject& o) { return S(o.QueryString("s")); }, "''"},
      {"empty text on no block", [](CObject& o) { return B(o.SetString("s", "")); }, "true"},
      {"text takes length + 1", [](CObject& o) { return B(o.SetString("s", "abc")); }, "true", "",
       1},
      {"its block is 4 bytes", [&](CObject& o) { return N(pool_.SizeOf(o.QueryString("s"))); },
       "4"},
      {"same text keeps the block",
       [](CObject& o) {
         // Comparing addresses, not contents, shows that the stored block itself was left in
         // place.
         const char* before = o.QueryString("s");
         return B(o.SetString("s", "abc") && o.QueryString("s") == before);
       },
       "true"},
      {"empty text takes a 1-byte block", [](CObject& o) { return B(o.SetStringByIndex(3, "")); },
       "true", "", 1, 1},
      {"empty block", [&](CObject& o) { return N(pool_.SizeOf(o.QueryStringByIndex(3))); }, "1"},
      {"text", [](CObject& o) { return B(o.SetString("s", "hello")); }, "true", "", 1, 1},
      {"a text out of its own block",
       [](CObject& o) { return B(o.SetString("s", o.QueryString("s") + 1)); }, "true", "", 1, 1},
      {"text query", [](CObject& o) { return S(o.QueryStringByIndex(3)); }, "'ello'"},
      {"text query on an int", [](CObject& o) { return S(o.QueryStringByIndex(0)); }, "''",
       "WARN, (CObject::QueryStringByIndex) " + mismatch + "i,not type:VTYPE_STRINGdesc:cfg "},
      {"int64 set on an int", [](CObject& o) { return B(o.SetInt64ByIndex(0, 1)); }, "false",
       "WARN, (CObject::SetInt64ByIndex) " + mismatch + "i,not type:VTYPE_INT64desc:cfg "},
      {"float query on a text", [](CObject& o) { return F(o.QueryFloat("s")); }, "0",
       "WARN, (CObject::QueryFloat) " + mismatch + "s,not type:VTYPE_FLOATdesc:cfg "},
      {"int unchanged by the failures", [](CObject& o) { return N(o.QueryInt("i")); }, "-7"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    log_.Clear();
    // The pool counters run on over the whole test, so a step is judged by the difference from
    // these values.
    const int taken = pool_.taken();
    const int given = pool_.given();
    EXPECT_EQ(step.run(*obj_), step.want);
    if (step.log.empty()) {
      EXPECT_TRUE(log_.lines().empty()) << log_.Dump();
    } else {
      // The two checks belong together: one line in total, and that line holds the expected text.
      EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
      EXPECT_EQ(log_.Count(step.log), 1) << log_.Dump();
    }
    EXPECT_EQ(pool_.taken() - taken, step.taken);
    EXPECT_EQ(pool_.given() - given, step.given);
  }
  // Destruction gives back the two blocks still held, with their sizes.
  obj_.reset();
  // The two are the int64 block, still held although its value is 0, and the text block with
  // "ello".
  EXPECT_EQ(pool_.live(), 0u);
}

// Runs every accessor with an unknown name and with indexes outside the range, and expects a
// neutral result plus one warning from each call.
TEST_F(ObjectTest, UnknownNamesAndInvalidIndexes) {
  using ByName = std::function<std::string(CObject&, const char*)>;
  using ByIndex = std::function<std::string(CObject&, int)>;
  struct Op {
    // Also used to build the expected log text, so it must be spelled exactly like the method.
    const char* name;
    ByName by_name;
    ByIndex by_index;
    // What a failed call returns: false from the setters, zero or an empty text from the queries.
    const char* fails_with;
  } ops[] = {
      {"SetInt", [](CObject& o, const char* n) { return B(o.SetInt(n, 1)); },
       [](CObject& o, int i) { return B(o.SetIntByIndex(i, 1)); }, "false"},
      {"SetInt64", [](CObject& o, const char* n) { return B(o.SetInt64(n, 1)); },
       [](CObject& o, int i) { return B(o.SetInt64ByIndex(i, 1)); }, "false"},
      {"SetFloat", [](CObject& o, const char* n) { return B(o.SetFloat(n, 1)); },
       [](CObject& o, int i) { return B(o.SetFloatByIndex(i, 1)); }, "false"},
      {"SetString", [](CObject& o, const char* n) { return B(o.SetString(n, "x")); },
       [](CObject& o, int i) { return B(o.SetStringByIndex(i, "x")); }, "false"},
      {"QueryInt", [](CObject& o, const char* n) { return N(o.QueryInt(n)); },
       [](CObject& o, int i) { return N(o.QueryIntByIndex(i)); }, "0"},
      {"QueryInt64", [](CObject& o, const char* n) { return N(o.QueryInt64(n)); },
       [](CObject& o, int i) { return N(o.QueryInt64ByIndex(i)); }, "0"},
      {"QueryFloat", [](CObject& o, const char* n) { return F(o.QueryFloat(n)); },
       [](CObject& o, int i) { return F(o.QueryFloatByIndex(i)); }, "0"},
      {"QueryString", [](CObject& o, const char* n) { return S(o.QueryString(n)); },
       [](CObject& o, int i) { return S(o.QueryStringByIndex(i)); }, "''"},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // The parenthesis stays open so that one prefix serves both forms: "SetInt" continues as ")
    // property not found" or as "ByIndex) index error".
    const std::string func = std::string("WARN, (CObject::") + op.name;
    log_.Clear();
    EXPECT_EQ(op.by_name(*obj_, "I"), op.fails_with);  // names are case-sensitive
    EXPECT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.Count(func + ") property not found,name:Idesc:cfg "), 1) << log_.Dump();
    // Only SetIntByIndex has the colon.
    const std::string index_error = func + "ByIndex) index error, name" +
                                    (op.name == std::string("SetInt") ? ":" : "") + "obj1 ";
    // The nearest invalid values on either side of the valid range 0 to 3.
    for (int index : {-1, 4}) {
      log_.Clear();
      EXPECT_EQ(op.by_index(*obj_, index), op.fails_with) << index;
      EXPECT_EQ(log_.lines().size(), 1u);
      EXPECT_EQ(log_.Count(index_error), 1) << log_.Dump();
    }
  }
  // Setting an int64 to 1 or a text to "x" would normally take a block, so zero shows that the
  // failing calls stop before they allocate.
  EXPECT_EQ(pool_.taken(), 0);
}

TEST_F(ObjectTest, AttributeDirectory) {
  EXPECT_EQ(obj_->GetAttrType("s"), VTYPE_STRING);
  EXPECT_TRUE(obj_->HasAttr("l"));
  EXPECT_EQ(obj_->GetAttrIndex("f"), 2);
  EXPECT_FALSE(obj_->HasAttr("zz"));
  EXPECT_EQ(obj_->GetAttrIndex("zz"), -1);
  // Has to stand before the next call: HasAttr and GetAttrIndex report an unknown name silently,
  // whereas GetAttrType logs it.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(obj_->GetAttrType("zz"), VTYPE_UNKNOWN);
  EXPECT_EQ(log_.Count("INFO, (CObject::GetAttrType) can not find attribute, name:zz "), 1);

  Names names;
  EXPECT_EQ(obj_->GetAttrNames(names), 4u);
  EXPECT_EQ(names.names, (std::vector<std::string>{"i", "l", "f", "s"}));
  // A second class without attributes, added after obj_ was created; it gets class index 1.
  classes_.AddCreator("Bare", "TYPE_PRODUCTION");
  std::unique_ptr<CObject> bare(classes_.Create(nullptr, 1));
  // The list still holds the four names from above, so it must be cleared even when there is
  // nothing to append.
  EXPECT_EQ(bare->GetAttrNames(names), 0u);
  EXPECT_TRUE(names.names.empty());
  EXPECT_EQ(bare->GetAttrCount(), 0u);
  EXPECT_EQ(bare->Reserved(), 0);
}

// The cases share one object, so a text without a number is seen to overwrite: "abc" turns the
// stored 12 into 0, and "x1" turns 1500 into 0. Numbers are read up to the first character that
// does not fit. An int too large is clamped to 2147483647, while 1e39 exceeds the float range and
// becomes infinity.
TEST_F(ObjectTest, LoadConfigConvertsTextsByType) {
  struct Case {
    const char* attr;
    const char* text;
    std::function<std::string(CObject&)> query;
    std::string want;
  } cases[] = {
      {"i", "12abc", [](CObject& o) { return N(o.QueryInt("i")); }, "12"},
      {"i", "abc", [](CObject& o) { return N(o.QueryInt("i")); }, "0"},
      {"i", "  -42 ", [](CObject& o) { return N(o.QueryInt("i")); }, "-42"},
      {"i", "99999999999", [](CObject& o) { return N(o.QueryInt("i")); }, "2147483647"},
      {"l", "-9000000000x", [](CObject& o) { return N(o.QueryInt64("l")); }, "-9000000000"},
      {"f", "1.5e3", [](CObject& o) { return F(o.QueryFloat("f")); }, "1500"},
      {"f", "x1", [](CObject& o) { return F(o.QueryFloat("f")); }, "0"},
      {"f", "1e39", [](CObject& o) { return F(o.QueryFloat("f")); }, "inf"},
      {"s", "a &b", [](CObject& o) { return S(o.QueryString("s")); }, "'a &b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + "=" + c.text);
    ConfigRecord record{"o1", "Obj", {{c.attr, c.text}}};
    EXPECT_TRUE(obj_->LoadConfig(&record));
    EXPECT_EQ(c.query(*obj_), c.want);
  }
  // Texts that convert badly or only in part are accepted without a log line.
  EXPECT_TRUE(log_.lines().empty()) << log_.Dump();

  // Every pair is tried; unknown names (this class has no "ID") are logged.
  ConfigRecord record{"o1", "Obj", {{"ID", "o1"}, {"i", "3"}, {"zz", "1"}, {"s", "a &b"}}};
  const int taken = pool_.taken();
  EXPECT_TRUE(obj_->LoadConfig(&record));
  // The unknown "ID" comes before "i" in the record, so this shows that an unknown name neither
  // ends the loop nor makes the load fail.
  EXPECT_EQ(obj_->QueryInt("i"), 3);
  EXPECT_EQ(pool_.taken(), taken);  // the text was already stored
  EXPECT_EQ(log_.Count("WARN, (CObject::LoadConfig) no this property, prop_name:ID "), 1);
  EXPECT_EQ(log_.Count("WARN, (CObject::LoadConfig) no this property, prop_name:zz "), 1);

  log_.Clear();
  // The cast picks the record overload; a bare nullptr would fit the file name overload just as
  // well.
  EXPECT_FALSE(obj_->LoadConfig(static_cast<const ConfigRecord*>(nullptr)));
  EXPECT_EQ(log_.Count("ERROR, (CObject::LoadConfig) config is null "), 1);
}

// Loading by file name checks that the file yields a record and stores the name as the object's
// config, but leaves the attributes alone.
TEST(ObjectLoadConfigByName, FindsTheStoreThroughItsFactory) {
  LogCapture log;
  testing_support::TempDir dir;
  FakeHost host;
  host.resource.SetResourcePath(dir.path());
  host.classes.AddCreator("Obj", "TYPE_COMPONENT");
  host.classes.AddAttribute(0, "n", VTYPE_INT, false);
  dir.Write("n.xml", "<r><Property ID=\"N1\" class=\"Obj\" n=\"9\"/></r>");
  CLineFactory factory(&host, nullptr, &host.classes);
  CObject* obj = factory.Create("a", "Obj");
  ASSERT_NE(obj, nullptr);

  EXPECT_TRUE(obj->LoadConfig("n.xml"));
  EXPECT_STREQ(obj->GetConfig(), "n.xml");
  EXPECT_EQ(obj->QueryInt("n"), 0);  // the values are not applied

  EXPECT_FALSE(obj->LoadConfig("none.xml"));
  EXPECT_EQ(log.Count("WARN, (CObject::LoadConfig) config not found, config:none.xml "), 1);
  // The failed load left the name from the last successful one in place.
  EXPECT_STREQ(obj->GetConfig(), "n.xml");

  // Made directly from the class set with the same host, so it has no factory. The same file name
  // now fails although the file exists, which shows that the host alone does not lead to the
  // store.
  std::unique_ptr<CObject> loose(host.classes.Create(&host, 0));
  log.Clear();
  EXPECT_FALSE(loose->LoadConfig("n.xml"));
  EXPECT_EQ(log.Count("config not found, config:n.xml "), 1);
}

}  // namespace
