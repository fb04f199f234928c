/*
 * Turns INI text into a map of sections, each a map of keys to text, and answers lookups from it.
 * Load reads the file and hands it to Parse, which cuts it into lines for ParseLine; the section
 * opened by one line reaches the next through current_. Lookups see only what has been parsed so
 * far, and numbers are converted from the stored text at each call.
 */
#include "base/ini_file.h"

#include <cstdlib>

#include "base/whole_file.h"

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A CR or LF left inside a value (a file with CR LF line ends) is removed
// once, unless it is the value's first character.
void DropLineEnd(std::string& value, char c) {
  size_t pos = value.find(c);
  if (pos != std::string::npos && pos != 0) value.erase(pos, 1);
}

}  // namespace

bool CIniFile::Load(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  Parse(text);
  return true;
}

void CIniFile::Parse(const std::string& text) {
  size_t start = 0;
  // With <= the text after the last line feed gets a pass even when empty: for a 4-byte "a=1\n"
  // start reaches 4 and substr gives an empty line, which ParseLine skips. Then end is 4, start 5,
  // and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ParseLine(text.substr(start, end - start));
    start = end + 1;
  }
}

void CIniFile::ParseLine(std::string line) {
  if (line.empty() || line[0] == '#') return;

  // The header test looks at the whole line, comment included.
  size_t open = line.find('[');
  if (open != std::string::npos) {
    size_t close = line.find(']', open + 1);
    if (close != std::string::npos) {
      std::string name = line.substr(open + 1, close - open - 1);
      auto inserted = sections_.emplace(name, Section());
      // A std::map never moves its elements, so this pointer stays valid while later sections are
      // added.
      current_ = inserted.second ? &inserted.first->second : nullptr;
      return;
    }
  }

  size_t comment = line.find('#');
  if (comment != std::string::npos) line.erase(comment);
  // The first '=' splits the line, so "a=b=c" stores "b=c" under "a".
  size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  std::string key = Trim(line.substr(0, equals));
  if (key.empty()) return;
  std::string value = Trim(line.substr(equals + 1));
  DropLineEnd(value, '\r');
  DropLineEnd(value, '\n');
  if (current_ != nullptr) (*current_)[key] = value;
}

std::string CIniFile::GetString(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return "";
  auto k = s->second.find(key);
  return k == s->second.end() ? "" : k->second;
}

int CIniFile::GetInt(const std::string& section, const std::string& key, int fallback) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return fallback;
  auto k = s->second.find(key);
  return k == s->second.end() ? fallback : std::atoi(k->second.c_str());
}

bool CIniFile::GetPort(const std::string& section, const std::string& key, int* port) const {
  *port = 0;
  auto s = sections_.find(section);
  if (s == sections_.end()) return true;
  auto k = s->second.find(key);
  if (k == s->second.end()) return true;
  const std::string& text = k->second;
  // At most five digits keep value at 99999 or less, so the sum below cannot overflow; "00080"
  // passes as 80.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}
