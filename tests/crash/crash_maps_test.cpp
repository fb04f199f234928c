/*
 * Checks how the text of a process's memory map becomes a table of entries, and which entries are
 * then marked for the dump. Most cases feed fixed text through one helper, which sizes the table,
 * has it filled and cuts it to the count returned. The marking works on that parsed table in
 * place, so its cases depend on the parsing being right. The last case reads the map of the
 * running test instead, where only a property that holds for any process can be checked.
 */
#include "server/crash/crash_maps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The text comes by pointer because ParseMaps takes a writable buffer; it stays with the caller
// and so outlives the returned entries.
std::vector<MapEntry> Parse(std::string* text, int max = 64) {
  std::vector<MapEntry> entries(max);
  const int count = ParseMaps(&(*text)[0], text->size(), entries.data(), max);
  entries.resize(count);
  return entries;
}

TEST(CrashMaps, ParsesTheFields) {
  std::string text =
      "55d0c0a00000-55d0c0a21000 r-xp 00002000 fd:01 1234   /opt/work shop/bin/workshop\n"
      "7ffd1c000000-7ffd1c021000 rw-s 00000000 00:05 99     /dev/shm/x (deleted)\n"
      "7ffd1d000000-7ffd1d001000 ---p 00000000 00:00 0 \n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0      [vsyscall]\n"
      "7ffd1e000000-7ffd1e001000 rw-p 00000000 00:00 0";  // cut short: no line end
  const std::vector<MapEntry> maps = Parse(&text);
  // Five lines give four entries: the last has no line end and is dropped, although its fields
  // look whole.
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(maps[0].end, 0x55d0c0a21000u);
  EXPECT_EQ(maps[0].offset, 0x2000u);
  EXPECT_TRUE(maps[0].readable && maps[0].executable && !maps[0].writable && !maps[0].shared);
  // The path runs to the end of the line, so the space inside it stays while the padding before it
  // goes.
  EXPECT_STREQ(maps[0].path, "/opt/work shop/bin/workshop");
  EXPECT_TRUE(maps[1].writable && maps[1].shared);
  EXPECT_STREQ(maps[1].path, "/dev/shm/x (deleted)");
  EXPECT_FALSE(maps[2].readable);
  // A mapping without a name must give an empty string, since EXPECT_STREQ fails on a null pointer
  // here.
  EXPECT_STREQ(maps[2].path, "");
  // This address has its top bit set, so it would not fit a signed 64-bit parse.
  EXPECT_EQ(maps[3].start, 0xffffffffff600000u);
  EXPECT_STREQ(maps[3].path, "[vsyscall]");
}

TEST(CrashMaps, StopsAtTheTableSize) {
  std::string text =
      "1000-2000 rw-p 00000000 00:00 0\n"
      "3000-4000 rw-p 00000000 00:00 0\n"
      "5000-6000 rw-p 00000000 00:00 0\n";
  // The table has room for just two entries, so the third line must be neither stored nor counted.
  EXPECT_EQ(Parse(&text, 2).size(), 2u);
}

TEST(CrashMaps, ChoosesWhatTheDumpCarries) {
  // sparse: only the pages the process holds are written.
  struct Case {
    const char* line;
    bool copy;
    bool sparse;
  };
  // Rows are in address order, and neighbours matter to the reader: libx.so has an executable row,
  // locale-archive has none, and their read-only rows differ in outcome.
  const Case cases[] = {
      // A loaded library: header, code, read-only data, relocated data.
      {"7f0000000000-7f0000001000 r--p 00000000 fd:01 7 /usr/lib/libx.so", true, false},
      {"7f0000001000-7f0000005000 r-xp 00001000 fd:01 7 /usr/lib/libx.so", false, false},
      {"7f0000005000-7f0000006000 r--p 00005000 fd:01 7 /usr/lib/libx.so", true, false},
      {"7f0000006000-7f0000007000 rw-p 00006000 fd:01 7 /usr/lib/libx.so", true, false},
      {"7f0000007000-7f0000008000 rw-p 00000000 00:00 0", true, true},    // its bss
      {"7f0000008000-7f0000009000 ---p 00000000 00:00 0", false, false},  // guard
      {"7f0000009000-7f000000a000 r--p 00000000 fd:01 8 /usr/lib/locale/locale-archive", false,
       false},
      {"7f000000a000-7f000000b000 r--s 00000000 fd:01 9 /var/cache/table", false, false},
      {"7f000000b000-7f000000c000 r--p 00000000 00:01 5 /memfd:jit (deleted)", true, false},
      {"7f000000c000-7f000000d000 r-xp 00000000 00:00 0 [vdso]", true, false},
      {"7f000000d000-7f000000e000 r--p 00000000 00:00 0 [vvar]", false, false},
      {"7f000000e000-7f000000f000 rw-p 00000000 00:00 0 [heap]", true, true},
      {"7f000000f000-7f0000010000 rw-p 00000000 00:00 0 [stack]", true, true},
      {"7f0000010000-7f0000011000 rw-s 00000000 00:00 0", true, false},  // shared anonymous
      {"ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0 [vsyscall]", false, false},
  };
  std::string text;
  for (const Case& c : cases) text += std::string(c.line) + "\n";
  std::vector<MapEntry> maps = Parse(&text);
  // Stops here on a mismatch, because the loop below pairs maps[i] with cases[i].
  ASSERT_EQ(maps.size(), sizeof(cases) / sizeof(cases[0]));
  ChooseCopiedMappings(maps.data(), static_cast<int>(maps.size()));
  for (size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(maps[i].copy, cases[i].copy) << cases[i].line;
    EXPECT_EQ(maps[i].sparse, cases[i].sparse) << cases[i].line;
  }
}

TEST(CrashMaps, ReadsTheOwnMappings) {
  std::vector<char> text(1 << 20);
  std::vector<MapEntry> maps(16384);
  const int count = ReadOwnMaps(text.data(), text.size(), maps.data(), 16384);
  ASSERT_GT(count, 0);
  // The text buffer lies in one of the mappings found.
  const auto here = reinterpret_cast<uint64_t>(text.data());
  bool found = false;
  // The end address is exclusive: 1000-2000 holds 1fff but not 2000.
  for (int i = 0; i < count; ++i) found = found || (maps[i].start <= here && here < maps[i].end);
  EXPECT_TRUE(found);
}

}  // namespace
