#ifndef WORKSHOP_SERVER_XML_PARSE_H_
#define WORKSHOP_SERVER_XML_PARSE_H_

#include "rapidxml/rapidxml.hpp"

// Element levels a resource file may nest. rapidxml descends one call per
// level with no limit of its own, so a file nested some tens of thousands
// deep would exhaust the stack instead of failing to parse.
constexpr int kMaxXmlDepth = 1000;

// Parses the NUL-terminated `text` in place into `doc` with the default
// flags. Throws rapidxml::parse_error for what the parser refuses and for a
// document nested deeper than kMaxXmlDepth.
void ParseXml(char* text, rapidxml::xml_document<char>* doc);

// Whether no element of `text` lies more than `limit` levels deep. A quick
// scan ahead of the parser: markup it cannot make sense of counts as an
// opening tag, so doubtful input is only ever judged deeper, never shallower.
bool XmlDepthWithin(const char* text, int limit);

#endif  // WORKSHOP_SERVER_XML_PARSE_H_
