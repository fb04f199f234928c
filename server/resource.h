// The store of object configurations: reads configuration files from the
// resource directory into records and keeps every record for the life of the
// process, findable by ID (and by file name when asked for through
// GetObjectConfig).
// Ownership: one instance, owned by the server; it owns every record, and a
// record pointer it gives stays valid until the store is destroyed.
// Thread: the main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ConfigProperty {
  std::string name;
  std::string value;
};

// One accepted "Property" element. Never changed once stored.
struct ConfigRecord {
  std::string id;          // never empty in a stored record
  std::string class_name;  // empty when the element has no "class"
  // Every attribute but "class", "ID" included, in document order.
  std::vector<ConfigProperty> properties;
};

class CResource {
 public:
  // Longest full path of a configuration file, NUL excluded.
  static constexpr size_t kMaxConfigPath = 255;

  CResource() = default;
  CResource(const CResource&) = delete;
  CResource& operator=(const CResource&) = delete;

  void SetResourcePath(const std::string& path) { path_ = path; }
  const std::string& GetResourcePath() const { return path_; }

  // Reads and parses the file every time; stores every accepted element and
  // gives the last one, or nullptr.
  const ConfigRecord* LoadObjectConfig(const char* name);
  // Cached lookup by ID or file name; reads the file only for a key not yet
  // known, and remembers nothing when that read fails.
  const ConfigRecord* GetObjectConfig(const char* key);

  // Reads a whole file and appends a NUL, as the in-place XML parser needs.
  static bool ReadFile(const char* path, std::vector<char>* text);
  // Formats "<dir>/<name>" into a buffer of `buffer_size` bytes; false when
  // it would not fit.
  static bool JoinPath(const std::string& dir, const char* name, size_t buffer_size,
                       std::string* out);

 private:
  // Parses one configuration file; false when it could not be read or
  // parsed. The records and keys it accepted are stored already.
  bool ParseFile(const std::string& path, const ConfigRecord** last, bool* id_seen);

  std::string path_;
  std::vector<std::unique_ptr<ConfigRecord>> owned_;
  // A record appears once per load and once more per GetObjectConfig by
  // file name.
  std::vector<const ConfigRecord*> records_;
  // A key keeps the position it was first given.
  std::map<std::string, size_t, std::less<>> keys_;
};
