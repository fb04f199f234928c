/*
 * Each path extends the one before it by plain string joining; nothing here touches the disk or
 * creates directories.
 */
#include "server/writer/cache_path.h"

std::string CacheRootDir(const std::string& root) { return root + "/cache_obj"; }

std::string CacheLineDir(const std::string& root, int line_id) {
  return CacheRootDir(root) + "/" + std::to_string(line_id);
}

std::string CacheFilePath(const std::string& root, int line_id, const std::string& name) {
  return CacheLineDir(root, line_id) + "/" + name;
}
