/*
 * Turns a cache record into a change on disk: the payload's line id and name give the path, the
 * type picks replacing or deleting, and FileKey reads the same fields to identify the file.
 */
#include "server/writer/cache_file_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/writer/cache_path.h"
#include "server/writer/file_record.h"
#include "server/writer/write_reporter.h"

bool CCacheFileWriter::Perform(int type, const char* payload, uint64_t length,
                               std::string* dir_out) {
  if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return true;
  int32_t line_id;
  std::memcpy(&line_id, payload, 4);
  // A name that fills all 64 bytes has no terminator, so the scan stops at the field's end.
  const std::string name(payload + 4, strnlen(payload + 4, kCacheNameField));
  const std::string dir = CacheLineDir(root_, line_id);
  const std::string path = CacheFilePath(root_, line_id, name);
  if (dir_out != nullptr) *dir_out = dir;
  if (type == kFileTypeCacheWrite) {
    mkdir(dir.c_str(), 0755);
    return ReplaceReported(report_, kFileKindCacheObject, dir, path, payload + kCacheHeaderBytes,
                           length - kCacheHeaderBytes);
  }
  // A file already gone counts as removed, so repeating a removal succeeds.
  if (type == kFileTypeCacheRemove && std::remove(path.c_str()) != 0 && errno != ENOENT) {
    report_->NotWritten(kFileKindCacheObject, path, std::strerror(errno));
    return false;
  }
  return true;
}

std::string CCacheFileWriter::FileKey(int type, const char* payload, uint64_t length) {
  if (type != kFileTypeCacheWrite && type != kFileTypeCacheRemove) return std::string();
  if (length < static_cast<uint64_t>(kCacheHeaderBytes)) return std::string();
  // Bytes after the name's terminator stay out, so they cannot split one file into two keys.
  return std::string(payload, 4) + std::string(payload + 4, strnlen(payload + 4, kCacheNameField));
}
