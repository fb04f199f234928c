// The restore of cached objects: one cache file's bytes read back into the
// object of that name on the core's current line, by the type rules the
// snapshots were written with, and the walk over a line's cache directory
// that can be done in slices. Each member is printed as the restore's
// progress.
// Thread: the main thread only (it acts through the logic core).
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/unique_handle.h"

class COperateCore;
class ILogicEvent;
class CResource;
struct ConfigRecord;

// The configuration records one restore has loaded, by configuration name:
// a line's objects mostly share a few files, and each is read and parsed
// once per restore instead of once per object (a failed load, with its
// ERROR line, once as well).
class ConfigMemo {
 public:
  explicit ConfigMemo(CResource& resource) : resource_(resource) {}
  // The record LoadObjectConfig gave for `config`, or nullptr.
  const ConfigRecord* Load(const char* config);

 private:
  CResource& resource_;
  std::unordered_map<std::string, const ConfigRecord*> records_;
};

// Creates the object from the snapshot's ENGINE_CONFIG (an object that
// exists already gets the values all the same) and applies every member but
// the engine's own: texts to text attributes, integers to 32-bit (when they
// fit) or 64-bit attributes, numbers to float attributes. A member whose
// value is no text or number (a NaN or an infinity the snapshot could not
// write) is left out with a WARN line naming `source` (the file) and the
// member. False, with nothing done and `*why` (when given) saying why, when
// `text` is not an object document with a text ENGINE_CONFIG. With a memo,
// the configuration is loaded through it.
bool RestoreSnapshot(COperateCore& core, const std::string& name, const std::string& text,
                     ConfigMemo* memo = nullptr, const std::string& source = std::string(),
                     std::string* why = nullptr);

// The walk over ./cache_obj/<line>/ under `root`: each file is restored into
// the core's current line and the module hears OnObjectRestored for it. A
// file that cannot be restored is named in a WARN line and, once the walk
// is done, moved to ./cache_obj/<line>/damaged/; an entry that is no regular
// file is passed over (directories silently, damaged/ among them).
// REQUIRES: the core points at the line's factory while Step runs.
class CLineRestore {
 public:
  CLineRestore(COperateCore& core, ILogicEvent* logic, CResource& resource, const std::string& root,
               int line_id);
  CLineRestore(const CLineRestore&) = delete;
  CLineRestore& operator=(const CLineRestore&) = delete;

  // Restores at most `max_files` more files, stopping early once `budget`
  // has passed; true when the directory is done (or there is none).
  bool Step(size_t max_files, std::chrono::steady_clock::duration budget);
  // Whether the line had a cache directory to list.
  bool listed() const { return listed_; }
  // Files restored so far (OnObjectRestored told).
  size_t restored() const { return restored_; }

 private:
  // Reads the listed file `name` into text_; false when it cannot be read
  // (`*why`), and with `*skip` when it is no regular file.
  bool ReadEntry(const char* name, std::string* why, bool* skip);
  // Moves the damaged files to damaged/ (a numbered name when one is there
  // already).
  void MoveDamaged();

  COperateCore& core_;
  ILogicEvent* logic_;
  const std::string root_;
  const int line_id_;
  UniqueHandle<DIR, closedir> listing_;
  bool listed_ = false;
  size_t restored_ = 0;
  ConfigMemo memo_;
  std::string text_;  // the file being restored; its storage is reused
  // Files that could not be restored, and why: moved once the walk is done,
  // so the listing is not changed under it.
  std::vector<std::pair<std::string, std::string>> damaged_;
};
