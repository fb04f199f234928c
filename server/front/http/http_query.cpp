/*
 * Turns the raw text of a request target into checked values, with bool results and no exceptions
 * of its own for bad input. Parse cuts the query into pairs and hands each half to Decode;
 * ParseCount then reads a number from a decoded value. After a false from Decode or Parse the
 * output may be partly filled and must not be used, while ParseCount leaves `value` untouched.
 */
#include "server/front/http/http_query.h"

namespace http_query {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Decode(std::string_view text, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text, such as "%4", yields -1 here instead of a read
      // past the end.
      const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      c = ' ';
    }
    // Tested after decoding, so it catches "%00" as well as a raw NUL; either would cut the text
    // short for code that reads it as a C string.
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

bool Parse(const char* query, std::map<std::string, std::string>* params) {
  params->clear();
  if (query == nullptr) return true;
  std::string_view rest(query);
  // The cuts are made on the raw text, before decoding, so "a=1%262" stays one parameter with the
  // value "1&2".
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!Decode(pair.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !Decode(pair.substr(eq + 1), true, &value)) return false;
    (*params)[name] = value;
  }
  return true;
}

bool ParseCount(const std::string& text, int max, int* value) {
  // Nine digits reach at most 999,999,999, which fits a 32-bit int, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *value = n;
  return true;
}

}  // namespace http_query
