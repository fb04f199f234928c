/*
 * Checks how deeply XML elements may nest before a document is refused. A table of short texts
 * goes through XmlDepthWithin with a limit and an expected verdict, and generated chains of
 * elements probe both sides of kMaxXmlDepth. The second test shows ParseXml holding to that limit,
 * by throwing instead of parsing.
 */
#include "server/objects/xml_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Opens all its elements before closing them, so the nesting depth equals levels; 0 gives an empty
// string.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<a>";
  for (int i = 0; i < levels; ++i) text += "</a>";
  return text;
}

TEST(XmlDepth, CountsElementLevelsOnly) {
  struct Case {
    const char* label;
    std::string text;
    int limit;
    bool within;
  } cases[] = {
      {"three levels", "<r><a><b/></a></r>", 2, false},
      {"three levels at the limit", "<r><a><b/><b/></a></r>", 3, true},
      {"siblings do not add up", "<r><a></a><a></a><a/></r>", 2, true},
      {"an empty element is a level", "<r><a/></r>", 1, false},
      {"but opens nothing", "<r><a/><a x='1'/><a/></r>", 2, true},
      {"comments, declarations, CDATA and DOCTYPE open nothing",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r ANY>]><!-- <a><a> -->"
       "<r><![CDATA[<a><a><a>]]></r>",
       1, true},
      {"'>' and '/>' inside attribute values", "<r x='a>b' y=\"/>\"><a><b/></a></r>", 2, false},
      {"unterminated documents end the scan", "<r><a><!-- <a><a>", 2, true},
      {"stray closing tags do not buy depth", "</a></a></a><r><a><b/></a></r>", 2, false},
      {"the parser's limit", Nested(kMaxXmlDepth), kMaxXmlDepth, true},
      {"one past it", Nested(kMaxXmlDepth + 1), kMaxXmlDepth, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlDepthWithin(c.text.c_str(), c.limit), c.within) << c.label;
  }
}

TEST(XmlDepth, ParseRefusesTooDeepDocumentsBeforeDescending) {
  // Deep enough to exhaust the stack if the parser were let in.
  std::string deep = Nested(200000);
  rapidxml::xml_document<char> doc;
  EXPECT_THROW(ParseXml(deep.data(), &doc), rapidxml::parse_error);

  // rapidxml nodes point into the text they were parsed from, so this string has to outlive the
  // lookup in doc.
  std::string fine = Nested(kMaxXmlDepth);
  ParseXml(fine.data(), &doc);
  ASSERT_NE(doc.first_node("a"), nullptr);
}

}  // namespace
