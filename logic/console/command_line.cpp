#include "logic/console/command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

constexpr char kBlank = ' ';

// The C parsers skip leading white space; a console word must be the number
// itself.
bool StartsWithSpace(const std::string& word) {
  return std::isspace(static_cast<unsigned char>(word[0])) != 0;
}

}  // namespace

bool CCommandLine::Word(std::string* out) {
  while (pos_ < line_.size() && line_[pos_] == kBlank) ++pos_;
  if (pos_ == line_.size()) return false;
  const size_t end = line_.find(kBlank, pos_);
  const size_t stop = end == std::string::npos ? line_.size() : end;
  out->assign(line_, pos_, stop - pos_);
  pos_ = stop;
  return true;
}

bool CCommandLine::Rest(std::string* out) {
  // A word always stops at a blank or at the end, so a rest exists exactly
  // when a blank follows the previous word.
  if (pos_ >= line_.size()) return false;
  out->assign(line_, pos_ + 1, std::string::npos);
  pos_ = line_.size();
  return true;
}

bool CCommandLine::AtEnd() const {
  return line_.find_first_not_of(kBlank, pos_) == std::string::npos;
}

bool CCommandLine::ParseInt(const std::string& word, int* out) {
  if (word.empty() || StartsWithSpace(word)) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

bool CCommandLine::ParseUnsigned(const std::string& word, uint32_t* out) {
  // strtoul would quietly wrap a leading minus sign.
  if (word.empty() || word[0] < '0' || word[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool CCommandLine::ParseFloat(const std::string& word, float* out) {
  if (word.empty() || StartsWithSpace(word)) return false;
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(word.c_str(), &end);
  // Underflow gives a usable tiny value; overflow gives no number at all.
  if (*end != '\0' || (errno == ERANGE && std::isinf(value))) return false;
  *out = value;
  return true;
}
