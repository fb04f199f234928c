/*
 * Checks how classes are registered, given attributes and turned into objects. The loader tests
 * write XML into a temporary directory and let CClassLoader fill a CClassSet from it; the others
 * call AddCreator and AddAttribute directly. A class is known by the index it got when it was
 * registered, and attributes and objects are asked for by that index, so registration has to come
 * first. Refusals are checked by their return value and by the exact log line, often with the
 * total line count to rule out further messages.
 */
#include "server/objects/class_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interface/attr_types.h"
#include "server/objects/class_loader.h"
#include "server/objects/gbk_text.h"
#include "server/objects/line.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"
#include "tests/objmodel/fake_host.h"
#include "tests/support/test_support.h"

namespace {

using objmodel_test::FakeHost;
using testing_support::LogCapture;
using testing_support::TempDir;

// The class set lasts for the whole test, so a second Load adds to what an earlier one registered,
// while class_define.xml is written anew each time.
class ClassLoaderTest : public ::testing::Test {
 protected:
  // Class files have to be written before this call, since the loader reads them while it
  // registers the classes. A missing one does not make the result false; it is just logged.
  bool Load(const std::string& class_define) {
    dir_.Write("class_define.xml", class_define);
    return CClassLoader(classes_, dir_.path()).InitLogicClass();
  }
  // GetIndex leaves its output alone when the name is unknown, so the -1 set here comes back as
  // "not found".
  int IndexOf(const char* name) {
    int index = -1;
    classes_.GetIndex(name, index);
    return index;
  }
  // The name must belong to a registered class, because the table pointer is dereferenced without
  // a check.
  const AttrTable& Attrs(const char* name) { return *classes_.GetAttrTable(IndexOf(name)); }

  TempDir dir_;
  CClassSet classes_;
  LogCapture log_;
};

TEST_F(ClassLoaderTest, ClassesRegisterDepthFirstInDocumentOrder) {
  dir_.Write("a.xml", "<c><property Name=\"x\" DataType=\"int\"/></c>");
  // A parent is registered before its children and these before its next sibling: A is 0, B is 1,
  // C is 2. A class without a path is passed over with all that is nested in it, and classes
  // inside an element of another name are not looked for, so neither Hidden1 nor Hidden2 appears.
  ASSERT_TRUE(
      Load("<classes>"
           "  <class id=\"A\" type=\"TYPE_LINE\" path=\"a.xml\">"
           "    <class id=\"B\" type=\"TYPE_COMPONENT\" path=\"b.xml\"/>"
           "  </class>"
           "  <class id=\"NoPath\" type=\"TYPE_COMPONENT\"><class id=\"Hidden1\" type=\"T\" "
           "path=\"h\"/></class>"
           "  <group><class id=\"Hidden2\" type=\"T\" path=\"h\"/></group>"
           "  <class id=\"C\" type=\"TYPE_PRODUCTION\" path=\"c.xml\"/>"
           "</classes>"));
  EXPECT_EQ(classes_.GetClassCount(), 3);
  EXPECT_EQ(IndexOf("A"), 0);
  EXPECT_EQ(IndexOf("B"), 1);
  EXPECT_EQ(IndexOf("C"), 2);
  EXPECT_EQ(classes_.GetClass(2)->type, "TYPE_PRODUCTION");
  int untouched = 42;
  EXPECT_FALSE(classes_.GetIndex("Hidden1", untouched));
  EXPECT_EQ(untouched, 42);
  EXPECT_EQ(IndexOf("NoPath"), -1);
  EXPECT_EQ(Attrs("A").Count(), 1);
  // b.xml and c.xml are missing: logged with their paths, the classes stay.
  EXPECT_EQ(log_.Count(std::string("ERROR, (CWorkshop::LoadByFile) ") + gbk::kXmlParseErrorPath +
                       dir_.File("b.xml") + " "),
            1)
      << log_.Dump();
  EXPECT_EQ(Attrs("C").Count(), 0);
}

TEST_F(ClassLoaderTest, RepeatedIdAppendsItsFileToTheFirstClass) {
  dir_.Write("a.xml", "<c><property Name=\"x\" DataType=\"int\"/></c>");
  dir_.Write(
      "a2.xml",
      "<c><property Name=\"x\" DataType=\"string\"/><property Name=\"y\" DataType=\"float\"/></c>");
  // The second entry is refused as a class, so the type stays TYPE_COMPONENT, yet its file is
  // still read into the first class. There x is a duplicate and keeps its int type, while y is
  // appended at index 1.
  ASSERT_TRUE(
      Load("<r><class id=\"A\" type=\"TYPE_COMPONENT\" path=\"a.xml\"/>"
           "<class id=\"A\" type=\"TYPE_LINE\" path=\"a2.xml\"/></r>"));
  EXPECT_EQ(classes_.GetClassCount(), 1);
  EXPECT_EQ(classes_.GetClass(0)->type, "TYPE_COMPONENT");
  EXPECT_EQ(log_.Count("ERROR, (CClassSet::AddCreator) creator repeated:A "), 1);
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) property already exists, name:x "), 1);
  ASSERT_EQ(Attrs("A").Count(), 2);
  EXPECT_EQ(Attrs("A").Get(0).type, VTYPE_INT);
  EXPECT_EQ(Attrs("A").Get(1).name, "y");
}

TEST_F(ClassLoaderTest, DataTypeAndSaveTexts) {
  dir_.Write(
      "p.xml",
      "<c>"
      "<property Name=\"i\" DataType=\"int\" save=\"true\"/>"
      "<property Name=\"l\" DataType=\"int64\" save=\"True\"/>"
      "<property Name=\"bad1\" DataType=\"Int\"/>"
      "<property Name=\"f\" DataType=\"float\" save=\"1\"/>"
      "<property Name=\"bad2\" DataType=\"double\" save=\"true\"/>"
      "<property Name=\"s\" DataType=\"string\"/>"
      "<property DataType=\"int\"/><property Name=\"nt\"/><Property Name=\"P\" DataType=\"int\"/>"
      "</c>");
  // Just the exact text "true" sets the save bit; "True", "1" and a missing save attribute do not.
  // Unknown data types are logged with type -1. A property without Name or DataType and the
  // element spelled "Property" are skipped silently, which the count of two log lines at the end
  // confirms.
  ASSERT_TRUE(Load("<r><class id=\"P\" type=\"TYPE_COMPONENT\" path=\"p.xml\"/></r>"));
  struct Want {
    const char* name;
    int type;
    int save;
  } wants[] = {{"i", VTYPE_INT, kSaveBit},
               {"l", VTYPE_INT64, kSaveModeNone},
               {"f", VTYPE_FLOAT, kSaveModeNone},
               {"s", VTYPE_STRING, kSaveModeNone}};
  const AttrTable& attrs = Attrs("P");
  ASSERT_EQ(attrs.Count(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(attrs.Get(i).name, wants[i].name);
    EXPECT_EQ(attrs.Get(i).type, wants[i].type);
    EXPECT_EQ(attrs.Get(i).save, wants[i].save);
    // Refused properties leave no gap in the numbering: f is the fourth element of the file but
    // gets index 2.
    EXPECT_EQ(attrs.Find(wants[i].name), i);
  }
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) property type error, prop:bad1,type:-1 "), 1);
  EXPECT_EQ(log_.Count("ERROR, (COperateCore::Add) property type error, prop:bad2,type:-1 "), 1);
  EXPECT_EQ(log_.lines().size(), 2u) << log_.Dump();
}

TEST_F(ClassLoaderTest, ClassDefineFailures) {
  const std::string xml_error =
      std::string("ERROR, (CWorkshop::InitLogicClass) ") + gbk::kXmlParseError + " ";
  // This has to run before the first Load, which creates the file.
  EXPECT_FALSE(CClassLoader(classes_, dir_.path()).InitLogicClass());  // no file yet
  EXPECT_EQ(log_.Count(xml_error), 1) << log_.Dump();

  log_.Clear();
  // The closing tag of the class is missing, so the document as a whole is refused and A is not
  // registered, although its start tag was well formed.
  EXPECT_FALSE(Load("<r><class id=\"A\" type=\"TYPE_LINE\" path=\"a.xml\"></r>"));
  EXPECT_EQ(log_.Count(xml_error), 1) << log_.Dump();
  EXPECT_EQ(classes_.GetClassCount(), 0);

  log_.Clear();
  std::string nested = "<r>";
  // A parser that recursed once per level could run out of stack here; the expected outcome is an
  // ordinary parse error.
  for (int i = 0; i < 100000; ++i) nested += "<class>";
  EXPECT_FALSE(Load(nested));
  EXPECT_EQ(log_.Count(xml_error), 1) << log_.Dump();

  log_.Clear();
  EXPECT_FALSE(CClassLoader(classes_, "").InitLogicClass());
  EXPECT_EQ(log_.Count("ERROR, (CWorkshop::InitLogicClass) can not find resouce path "), 1);

  // "<dir>/class_define.xml" must fit in 128 bytes: a directory of 110.
  log_.Clear();
  // The directory's 110 characters, a slash and the 16 of class_define.xml make 127, which with
  // the terminating null fills the 128 bytes. The "e" added below makes one too many. The
  // temporary directory's own path must be short enough to leave room for a leaf name.
  const std::string leaf(110 - dir_.path().size() - 1, 'd');
  const std::string deep = dir_.path() + "/" + leaf;
  dir_.Write(leaf + "/class_define.xml", "<r/>");
  EXPECT_TRUE(CClassLoader(classes_, deep).InitLogicClass()) << log_.Dump();
  // This directory does not exist, yet the log speaks of the length: the path is measured before
  // the file is opened.
  EXPECT_FALSE(CClassLoader(classes_, deep + "e").InitLogicClass());
  EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("ERROR, (CWorkshop::InitLogicClass) resource path too long, name:"
                       "class_define.xml "),
            1);
}

TEST_F(ClassLoaderTest, ClassFilePathMustFitItsBuffer) {
  // "<dir>/<path>" may have 259 characters: one too many is refused, and the
  // class stays registered without attributes.
  const std::string longest(259 - dir_.path().size() - 1, 'p');
  const std::string too_long = longest + "p";
  dir_.Write(longest, "<c><property Name=\"x\" DataType=\"int\"/></c>");
  // The file for B was never written, so the single log line also shows that an overlong path is
  // refused before an attempt to open it.
  ASSERT_TRUE(Load("<r><class id=\"A\" type=\"TYPE_COMPONENT\" path=\"" + longest +
                   "\"/><class id=\"B\" type=\"TYPE_COMPONENT\" path=\"" + too_long + "\"/></r>"));
  EXPECT_EQ(Attrs("A").Count(), 1);
  EXPECT_EQ(Attrs("B").Count(), 0);
  EXPECT_EQ(log_.lines().size(), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("ERROR, (CWorkshop::LoadLogicClass) class file path too long, path:" +
                       too_long + " "),
            1);
}

TEST(ClassSet, KindsAndTheirFailures) {
  LogCapture log;
  FakeHost host;
  CClassSet& classes = host.classes;
  ASSERT_TRUE(classes.AddCreator("Prod", "TYPE_PRODUCTION"));
  ASSERT_TRUE(classes.AddCreator("Comp", "TYPE_COMPONENT"));
  ASSERT_TRUE(classes.AddCreator("Line", "TYPE_LINE"));
  // AddCreator takes any type text. The unknown kind shows up later, when memory is calculated and
  // when an object is to be made.
  ASSERT_TRUE(classes.AddCreator("Typo", "TYPE_COMPONENTS"));
  classes.CalculateNeedMemory();
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.Count("ERROR, (CClassSet::CalculateNeedMemory) error type:Typo "), 1);

  std::unique_ptr<CObject> prod(classes.Create(&host, 0));
  std::unique_ptr<CObject> comp(classes.Create(&host, 1));
  std::unique_ptr<CObject> line(classes.Create(&host, 2));
  ASSERT_TRUE(prod && comp && line);
  EXPECT_TRUE(prod->IsProduction());
  EXPECT_FALSE(comp->IsProduction());
  EXPECT_FALSE(line->IsProduction());
  // IsProduction is false for components and lines alike, so the cast is what proves that a CLine
  // was made.
  EXPECT_NE(dynamic_cast<CLine*>(line.get()), nullptr);
  EXPECT_EQ(comp->GetClassIndex(), 1);

  log.Clear();
  EXPECT_EQ(classes.Create(&host, 3), nullptr);
  EXPECT_EQ(classes.Create(&host, 4), nullptr);
  // The index is logged as an unsigned 64-bit number, so -1 appears as 18446744073709551615.
  EXPECT_EQ(classes.Create(&host, -1), nullptr);
  EXPECT_EQ(log.Count("ERROR, (CClassSet::Create) error class:Typo "), 1);
  EXPECT_EQ(log.Count("ERROR, (CClassSet::Create) create class failed, index:4, size:4 "), 1);
  EXPECT_EQ(log.Count("create class failed, index:18446744073709551615, size:4 "), 1) << log.Dump();
}

TEST(ClassSet, AddAttributeRules) {
  LogCapture log;
  CClassSet classes;
  classes.AddCreator("A", "TYPE_COMPONENT");
  EXPECT_EQ(classes.AddAttribute(0, "x", VTYPE_INT, true), 0);
  EXPECT_EQ(classes.AddAttribute(0, "y", VTYPE_STRING, false), 1);
  EXPECT_EQ(classes.GetAttrTable(0)->Get(0).save, kSaveBit);
  EXPECT_EQ(classes.GetAttrTable(0)->Get(1).save, kSaveModeNone);
  // Index 1 is one past the only class. The last case repeats x with another type, which shows
  // that the name alone makes a duplicate.
  struct Case {
    int class_index;
    const char* name;
    int type;
    const char* log;
  } cases[] = {
      {-1, "z", VTYPE_INT, "ERROR, (COperateCore::Add) class index exceed scale, name:z "},
      {1, "z", VTYPE_INT, "ERROR, (COperateCore::Add) class index exceed scale, name:z "},
      {0, "z", 1, "ERROR, (COperateCore::Add) property type error, prop:z,type:1 "},
      {0, "z", 6, "ERROR, (COperateCore::Add) property type error, prop:z,type:6 "},
      {0, "x", VTYPE_FLOAT, "ERROR, (COperateCore::Add) property already exists, name:x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log.Clear();
    EXPECT_EQ(classes.AddAttribute(c.class_index, c.name, c.type, false), -1);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.Count(c.log), 1) << log.Dump();
  }
  EXPECT_EQ(classes.GetAttrTable(0)->Count(), 2);
}

TEST(ClassSet, ObjectsTakeTheAttributesTheClassHasWhenTheyAreMade) {
  LogCapture log;
  CClassSet classes;
  classes.AddCreator("A", "TYPE_COMPONENT");
  classes.AddAttribute(0, "x", VTYPE_INT, false);
  // The object is sized by the attribute table as it stands at this moment, one entry, and is not
  // extended when y is added.
  std::unique_ptr<CObject> early(classes.Create(nullptr, 0));
  classes.AddAttribute(0, "y", VTYPE_STRING, false);
  std::unique_ptr<CObject> late(classes.Create(nullptr, 0));
  EXPECT_EQ(late->GetAttrCount(), 2u);
  EXPECT_EQ(late->GetAttrIndex("y"), 1);
  EXPECT_TRUE(late->SetStringByIndex(1, "v"));
  // The earlier object has no cell for "y": it does not have the attribute.
  EXPECT_EQ(early->GetAttrCount(), 1u);
  EXPECT_FALSE(early->HasAttr("y"));
  EXPECT_FALSE(early->SetString("y", "v"));
  EXPECT_FALSE(early->SetStringByIndex(1, "v"));
}

TEST(ClassSet, RecycledBlocksServeTheNextObjectOfTheClass) {
  // Declared before the class set so that it is destroyed after it, and memory the set gives back
  // still reaches this pool.
  objmodel_test::CountingPool pool;
  CClassSet classes;
  classes.AddCreator("A", "TYPE_COMPONENT");
  classes.AddAttribute(0, "s", VTYPE_STRING, false);
  CObject* first = classes.Create(nullptr, 0);
  first->SetString("s", "held");
  classes.Recycle(first);
  EXPECT_EQ(pool.live(), 0u);  // destroyed: its text went back
  CObject* second = classes.Create(nullptr, 0);
  // The object's own block is held by its class and not by the pool, which is why the pool could
  // be empty while the block waited for reuse. The object in it is built afresh, so the old text
  // does not show through.
  EXPECT_EQ(second, first);
  EXPECT_STREQ(second->QueryString("s"), "");
  classes.Recycle(second);
}

}  // namespace
