// Reader of the server's INI file: sections, keys and values with the
// server's own syntax rules (comments, verbatim section names, trimmed keys
// and values, later keys win).
// Thread: any; one reader per file.
#pragma once

#include <map>
#include <string>

class CIniFile {
 public:
  // False when the file cannot be opened.
  bool Load(const std::string& path);
  // Reads an already loaded text (tests).
  void Parse(const std::string& text);

  // Whether the file has the section, with or without keys.
  bool HasSection(const std::string& section) const { return sections_.count(section) != 0; }
  // The empty text when the section or key is missing.
  std::string GetString(const std::string& section, const std::string& key) const;
  // `fallback` when the section or key is missing, else the value as atoi
  // converts it.
  int GetInt(const std::string& section, const std::string& key, int fallback) const;
  // A port: `*port` is 0 when the section or key is missing (true), the
  // number when the value is a decimal number in 1..65535 (true); false for
  // any other value.
  bool GetPort(const std::string& section, const std::string& key, int* port) const;

 private:
  void ParseLine(std::string line);

  using Section = std::map<std::string, std::string>;
  std::map<std::string, Section> sections_;
  // Keys before the first header, and under a header that repeats an earlier
  // section's name, are read from nowhere.
  Section* current_ = nullptr;
};
