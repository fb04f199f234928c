// Where cached objects live: one directory per production line under the
// server's root, one file per object named after it. The writer, the core
// that asks whether a file exists and the restore at line load all form
// their paths here.
// Thread: any (no shared state).
#pragma once

#include <string>

// "<root>/cache_obj": the directory the server makes at start.
std::string CacheRootDir(const std::string& root);
// "<root>/cache_obj/<line_id>"
std::string CacheLineDir(const std::string& root, int line_id);
// "<root>/cache_obj/<line_id>/<name>"
std::string CacheFilePath(const std::string& root, int line_id, const std::string& name);
