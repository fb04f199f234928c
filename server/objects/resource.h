// The store of object configurations: reads configuration files from the
// resource directory into records, findable by ID (and by file name when
// asked for through GetObjectConfig). A file read again with the same text
// gives the records it gave before, so reading a file for every create holds
// one record per file and ID; a changed text gives new records, and the old
// ones stay, as objects may still use them.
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

  // Reads the file every time; gives the last accepted element, or nullptr.
  // The file's elements are stored once per text of the file.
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
  // What one read of a file gave.
  struct FileRead {
    std::vector<char> text;
    const ConfigRecord* last = nullptr;
    bool id_seen = false;
  };

  // Parses one configuration file's text (`read->text`, NUL-terminated),
  // storing the elements it accepts; false when it could not be parsed.
  bool ParseFile(const std::string& path, FileRead* read);

  std::string path_;
  std::vector<std::unique_ptr<ConfigRecord>> owned_;
  // A record appears once per text of its file and once more per
  // GetObjectConfig by file name.
  std::vector<const ConfigRecord*> records_;
  // A key keeps the position it was first given.
  std::map<std::string, size_t, std::less<>> keys_;
  // Full path -> the last successful read of that file.
  std::map<std::string, FileRead> files_;
};
