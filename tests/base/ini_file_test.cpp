/*
 * Feeds small INI texts to CIniFile and checks what its getters return, fixing the parser's corner
 * cases as expected behaviour. A table drives the string lookups; separate tests cover integer
 * conversion, port ranges and a failed load. Each parse fills a fresh object, so no case sees
 * another's keys.
 */
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IniCase {
  const char* text;
  const char* section;
  const char* key;
  const char* value;  // nullptr: missing (GetInt gives the fallback)
};

// Blanks inside the brackets belong to the section name, so "[ main ]" is found as " main " only.
// A key repeated within one section gives its last value, here 2. A trailing CR is dropped after
// "5", but is itself the value when nothing else follows the equals sign.
const IniCase kCases[] = {
    {"[outer]\naddr = 127.0.0.1\nport = 9000\n", "outer", "addr", "127.0.0.1"},
    {"[outer]\naddr = 127.0.0.1\nport = 9000\n", "outer", "port", "9000"},
    {"[outer]\naddr = 10.0.0.1    # the listen address\n", "outer", "addr", "10.0.0.1"},
    {"#[main]\nWorkshopID = 3\n", "main", "WorkshopID", nullptr},
    {"[ main ]\nWorkshopID = 3\n", "main", "WorkshopID", nullptr},
    {"[ main ]\nWorkshopID = 3\n", " main ", "WorkshopID", "3"},
    {"[main]\n\tWorkshopID\t=\t7\t\n", "main", "WorkshopID", "7"},
    {"[main]\nWorkshopID = 1\nWorkshopID = 2\n", "main", "WorkshopID", "2"},
    {"[main]\nno equals sign\n = orphan\n", "main", "", nullptr},
    {"[main]\r\nWorkshopID = 5\r\n", "main", "WorkshopID", "5"},
    {"[main]\nkey =\r\n", "main", "key", "\r"},
    {"[registration service]\naddr = host.example\n", "registration service", "addr",
     "host.example"},
    // The header test sees the comment too.
    {"[main]\nkey = a # [other]\nWorkshopID = 4\n", "other", "WorkshopID", "4"},
    // Keys before any header, or under a repeated header, are read from nowhere.
    {"WorkshopID = 4\n[main]\n", "main", "WorkshopID", nullptr},
    {"[main]\na = 1\n[x]\n[main]\nb = 2\n", "main", "a", "1"},
    {"[main]\na = 1\n[x]\n[main]\nb = 2\n", "main", "b", nullptr},
    {"[main]\nkey = a=b\n", "main", "key", "a=b"},
};

TEST(IniFile, TableOfTexts) {
  for (const IniCase& c : kCases) {
    CIniFile ini;
    ini.Parse(c.text);
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    if (c.value == nullptr) {
      // A missing key reads as an empty string, so the -1 fallback below is what shows it was not
      // found.
      EXPECT_EQ(ini.GetString(c.section, c.key), "");
      EXPECT_EQ(ini.GetInt(c.section, c.key, -1), -1);
    } else {
      EXPECT_EQ(ini.GetString(c.section, c.key), c.value);
    }
  }
}

TEST(IniFile, IntegersConvertLikeAtoi) {
  CIniFile ini;
  ini.Parse("[s]\na = 42abc\nb = abc\nc = -7\nd = +3\n");
  EXPECT_EQ(ini.GetInt("s", "a", -1), 42);
  // The key exists, so text without digits gives 0; the fallback is for a missing key or section.
  EXPECT_EQ(ini.GetInt("s", "b", -1), 0);
  EXPECT_EQ(ini.GetInt("s", "c", -1), -7);
  EXPECT_EQ(ini.GetInt("s", "d", -1), 3);
  EXPECT_EQ(ini.GetInt("s", "missing", 11), 11);
  EXPECT_EQ(ini.GetInt("missing", "a", 12), 12);
}

TEST(IniFile, PortsAreNumbersFrom1To65535) {
  const struct {
    const char* value;
    bool ok;
    int port;
  } cases[] = {
      {"1", true, 1},      {"8080", true, 8080}, {"65535", true, 65535},    {"0", false, 0},
      {"65536", false, 0}, {"-1", false, 0},     {"+80", false, 0},         {"80x", false, 0},
      {"abc", false, 0},   {"", false, 0},       {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CIniFile ini;
    ini.Parse(std::string("[s]\nport = ") + c.value + "\n");
    // Starting at -1 shows that GetPort stores 0 even when it returns false.
    int port = -1;
    EXPECT_EQ(ini.GetPort("s", "port", &port), c.ok);
    EXPECT_EQ(port, c.port);
  }
  CIniFile ini;
  ini.Parse("[s]\nother = 1\n");
  int port = -1;
  // An absent port is accepted and gives 0, whereas a written "0" is refused with the same 0; only
  // the return value tells them apart.
  EXPECT_TRUE(ini.GetPort("s", "port", &port));
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(ini.GetPort("missing", "port", &port));
  EXPECT_EQ(port, 0);
}

TEST(IniFile, MissingFileFailsToLoad) {
  CIniFile ini;
  EXPECT_FALSE(ini.Load("/nonexistent/workshop.ini"));
}

}  // namespace
