#include "base/whole_file.h"

#include <cerrno>

bool ReadWholeFile(const std::string& path, std::string* text) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file.get())) != 0) text->append(chunk, n);
  if (std::ferror(file.get()) == 0) return true;
  // Closing must not change the reason the caller reports.
  const int reason = errno;
  file.reset();
  errno = reason;
  return false;
}
