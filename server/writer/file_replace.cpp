/*
 * Writes the partial file, syncs it when asked, closes it and only then renames it over the
 * target. The rename waits for every earlier step to succeed, and the first error is the one
 * reported. With durable set, the directory is synced last, after the rename it has to preserve.
 */
#include "server/writer/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 sets no errno, yet the caller reads errno for the reason.
      if (n == 0) errno = EIO;
      return false;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The rename is only as durable as the directory entry that records it.
bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  // close may overwrite errno, which the caller turns into text.
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

}  // namespace

bool ReplaceFileWhole(const std::string& dir, const std::string& path, const char* partial_name,
                      const char* text, size_t length, bool durable, std::string* reason,
                      bool* opened) {
  const std::string partial = dir + "/" + partial_name;
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  bool done = WriteAll(fd, text, length) && (!durable || fsync(fd) == 0);
  int error = done ? 0 : errno;
  // The descriptor is closed after a failure too, but a close error counts only when nothing
  // failed earlier.
  if (close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && std::rename(partial.c_str(), path.c_str()) != 0) {
    done = false;
    error = errno;
  }
  if (done && durable && !SyncDirectory(dir)) {
    // The new text is in place; only its durability is in doubt.
    *reason = std::strerror(errno);
    return false;
  }
  if (done) return true;
  std::remove(partial.c_str());
  *reason = std::strerror(error);
  return false;
}
