#include "server/objects/xml_parse.h"

#include <cstring>

namespace {

bool StartsWith(const char* p, const char* prefix) {
  return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// The last character of the first `end` at or after `p`; nullptr for none.
const char* LastOf(const char* p, const char* end) {
  const char* at = std::strstr(p, end);
  return at != nullptr ? at + std::strlen(end) - 1 : nullptr;
}

// The '>' that ends a DOCTYPE: the first one outside its [...] subset.
const char* DoctypeEnd(const char* p) {
  int brackets = 0;
  for (; *p != '\0'; ++p) {
    if (*p == '[') ++brackets;
    if (*p == ']' && brackets > 0) --brackets;
    if (*p == '>' && brackets == 0) return p;
  }
  return nullptr;
}

// The '>' that ends a start tag, skipping quoted attribute values, which may
// hold '>' themselves.
const char* TagEnd(const char* p) {
  char quote = '\0';
  for (; *p != '\0'; ++p) {
    if (quote != '\0') {
      if (*p == quote) quote = '\0';
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '>') {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

bool XmlDepthWithin(const char* text, int limit) {
  int depth = 0;
  for (const char* p = std::strchr(text, '<'); p != nullptr; p = std::strchr(p + 1, '<')) {
    if (StartsWith(p, "<!--")) {
      p = LastOf(p + 4, "-->");
    } else if (StartsWith(p, "<![CDATA[")) {
      p = LastOf(p + 9, "]]>");
    } else if (p[1] == '?') {
      p = LastOf(p + 2, "?>");
    } else if (p[1] == '!') {
      p = DoctypeEnd(p + 2);
    } else if (p[1] == '/') {
      if (depth > 0) --depth;
      p = std::strchr(p + 2, '>');
    } else {
      // An element lies one level below the open ones; "/>" keeps it shut.
      p = TagEnd(p + 1);
      if (p != nullptr) {
        if (depth + 1 > limit) return false;
        if (p[-1] != '/') ++depth;
      }
    }
    // An unterminated construct ends the document; the parser reports it.
    if (p == nullptr) return true;
  }
  return true;
}

void ParseXml(char* text, rapidxml::xml_document<char>* doc) {
  if (!XmlDepthWithin(text, kMaxXmlDepth)) {
    throw rapidxml::parse_error("elements nested too deeply", text);
  }
  doc->parse<0>(text);
}
