// Cuts one console request into its words: blanks separate words, and a
// "rest" argument takes the remainder of the line after the one blank that
// follows the previous word, blanks and all.
// Ownership: holds its own copy of the line.
// Thread: any; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class CCommandLine {
 public:
  explicit CCommandLine(std::string line) : line_(std::move(line)) {}

  // The next word; false when only blanks are left.
  bool Word(std::string* out);
  // The rest of the line after exactly one blank; false when the previous
  // word ended the line, so a present but empty rest ("trace ") is "".
  bool Rest(std::string* out);
  // Only blanks are left.
  bool AtEnd() const;

  // Whole-word number parsers; false for anything but the full word in range.
  static bool ParseInt(const std::string& word, int* out);
  static bool ParseUnsigned(const std::string& word, uint32_t* out);
  static bool ParseFloat(const std::string& word, float* out);

 private:
  std::string line_;
  size_t pos_ = 0;
};
