/*
 * Turns the text of /proc/self/maps into a table of mappings and marks the ones a dump copies.
 * ReadOwnMaps fills the caller's buffer and hands it to ParseMaps, which cuts it into lines and
 * has ParseLine fill a table slot from each. ChooseCopiedMappings is a separate pass over the
 * finished table; until it runs, copy and sparse are false in the entries. Paths stay pointers
 * into the text, so the buffer must outlive the table unchanged.
 */
#include "server/crash/crash_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool ParseHex(char** at, char* end, uint64_t* value) {
  uint64_t v = 0;
  char* p = *at;
  const char* first = p;
  for (; p < end; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    // Earlier digits move up one place: "1f" gives 1, then 1 * 16 + 15 = 31.
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  if (p == first) return false;
  *value = v;
  *at = p;
  return true;
}

void SkipBlanks(char** at, char* end) {
  while (*at < end && **at == ' ') ++*at;
}

void SkipField(char** at, char* end) {
  while (*at < end && **at != ' ') ++*at;
  SkipBlanks(at, end);
}

// One line without its line end: "start-end perms offset dev inode   path".
bool ParseLine(char* line, char* end, MapEntry* entry) {
  char* p = line;
  if (!ParseHex(&p, end, &entry->start) || p >= end || *p++ != '-') return false;
  if (!ParseHex(&p, end, &entry->end) || p >= end || *p++ != ' ') return false;
  if (end - p < 4) return false;
  entry->readable = p[0] == 'r';
  entry->writable = p[1] == 'w';
  entry->executable = p[2] == 'x';
  entry->shared = p[3] == 's';
  p += 4;
  SkipBlanks(&p, end);
  if (!ParseHex(&p, end, &entry->offset)) return false;
  SkipBlanks(&p, end);
  SkipField(&p, end);  // device
  SkipField(&p, end);  // inode; the path (which may hold blanks) follows
  // For anonymous memory p has reached the line's end, where ParseMaps put a NUL, so the path is
  // "".
  entry->path = p;
  entry->copy = false;
  entry->sparse = false;
  return entry->end > entry->start;
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t a = std::strlen(text);
  const size_t b = std::strlen(suffix);
  return a >= b && std::memcmp(text + a - b, suffix, b) == 0;
}

bool IsUnreadableSpecial(const MapEntry& entry) {
  return std::strncmp(entry.path, "[vvar", 5) == 0 || std::strcmp(entry.path, "[vsyscall]") == 0;
}

// Memory the process allocated itself: untouched pages of it are zeros. The
// kernel's own pages ([vdso]) are left out: they are few, and the debugger
// unwinds through them.
bool IsPlainMemory(const MapEntry& entry) {
  return entry.path[0] == '\0' || std::strcmp(entry.path, "[heap]") == 0 ||
         std::strncmp(entry.path, "[stack", 6) == 0 || std::strncmp(entry.path, "[anon:", 6) == 0;
}

}  // namespace

int ParseMaps(char* text, size_t length, MapEntry* out, int max) {
  int count = 0;
  char* line = text;
  char* const stop = text + length;
  while (line < stop && count < max) {
    char* end = static_cast<char*>(std::memchr(line, '\n', stop - line));
    if (end == nullptr) break;
    *end = '\0';
    // A rejected line leaves count alone and the next line overwrites its slot, so the table has
    // no gaps.
    if (ParseLine(line, end, &out[count])) ++count;
    line = end + 1;
  }
  return count;
}

void ChooseCopiedMappings(MapEntry* entries, int count) {
  int run_start = 0;
  while (run_start < count) {
    // A run: consecutive mappings of the same file (or a single other one).
    int run_end = run_start + 1;
    bool run_has_code = entries[run_start].executable;
    if (IsFileBacked(entries[run_start])) {
      while (run_end < count && std::strcmp(entries[run_end].path, entries[run_start].path) == 0) {
        run_has_code = run_has_code || entries[run_end].executable;
        ++run_end;
      }
    }
    // Needs the whole run scanned first: with one library mapped r--p, r-xp, r--p, rw-p, the code
    // in the second entry gets the first one copied, while the second itself is left out.
    for (int i = run_start; i < run_end; ++i) {
      MapEntry& e = entries[i];
      // Tested first because the special pages are not file-backed, so the next branch would copy
      // them.
      if (!e.readable || IsUnreadableSpecial(e)) {
        e.copy = false;
      } else if (!IsFileBacked(e) || e.writable || EndsWith(e.path, " (deleted)")) {
        e.copy = true;
      } else {
        e.copy = !e.shared && !e.executable && run_has_code;
      }
      e.sparse = e.copy && !e.shared && IsPlainMemory(e);
    }
    run_start = run_end;
  }
}

int ReadOwnMaps(char* text, size_t capacity, MapEntry* out, int max) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  // The text may arrive in pieces, so reading goes on until the end or a full buffer; an error
  // keeps what has arrived.
  while (length < capacity) {
    const ssize_t n = read(fd, text + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  return ParseMaps(text, length, out, max);
}
