/*
 * Turns XML configuration files into records that live as long as the store, and finds them by
 * key. GetObjectConfig looks in the key map first and falls back to LoadObjectConfig, which checks
 * the name, reads the file and parses it when its text differs from the one kept for that path.
 * ParseFile adds each accepted element to the owning list, the position list and the key map in
 * one go. The key map holds positions in records_, so entries there must not be removed or
 * reordered.
 */
#include "server/objects/resource.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "base/log.h"
#include "base/whole_file.h"
#include "rapidxml/rapidxml.hpp"
#include "server/objects/gbk_text.h"
#include "server/objects/xml_parse.h"

namespace {

using Node = rapidxml::xml_node<char>;
using Attr = rapidxml::xml_attribute<char>;

std::string_view NameOf(const Node* node) { return {node->name(), node->name_size()}; }
std::string_view NameOf(const Attr* attr) { return {attr->name(), attr->name_size()}; }
// Copies the value: the parsed attribute points into the text buffer, which LoadObjectConfig
// replaces after the parse.
std::string ValueOf(const Attr* attr) { return {attr->value(), attr->value_size()}; }

// Configuration names are relative to the resource directory and must stay
// inside it: no absolute names, no ".." component.
bool LeavesDirectory(const char* name) {
  if (name[0] == '/') return true;
  const char* part = name;
  // Checks one component per round: "a/../b" is refused at its second one, while "a..b" passes,
  // being a single component of four characters.
  for (;;) {
    const char* end = std::strchr(part, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
    if (n == 2 && part[0] == '.' && part[1] == '.') return true;
    if (end == nullptr) return false;
    part = end + 1;
  }
}

}  // namespace

bool CResource::ReadFile(const char* path, std::vector<char>* text) {
  std::string bytes;
  const bool ok = ReadWholeFile(path, &bytes);
  // The XML parser works in place and wants the text terminated.
  text->assign(bytes.begin(), bytes.end());
  // Added even when the read failed, so the text is terminated whatever the result.
  text->push_back('\0');
  return ok;
}

bool CResource::JoinPath(const std::string& dir, const char* name, size_t buffer_size,
                         std::string* out) {
  // The 1 is the slash. buffer_size counts the NUL, so with 256 a path of 255 characters passes
  // and one of 256 is refused.
  const size_t length = dir.size() + 1 + std::strlen(name);
  if (length >= buffer_size) return false;
  out->reserve(length);
  out->assign(dir).append("/").append(name);
  return true;
}

const ConfigRecord* CResource::LoadObjectConfig(const char* name) {
  if (name == nullptr) name = "";
  if (LeavesDirectory(name)) {
    LOG_ERROR("CResource::LoadObjectConfig", "config name leaves resource path, config:", name);
    return nullptr;
  }
  std::string path;
  if (!JoinPath(path_, name, kMaxConfigPath + 1, &path)) {
    LOG_ERROR("CResource::LoadObjectConfig", "config path too long, config:", name);
    return nullptr;
  }
  FileRead read;
  if (!ReadFile(path.c_str(), &read.text)) {
    LOG_ERROR("CResource::LoadObjectConfig", gbk::kXmlParseErrorComma, name);
    return nullptr;
  }
  auto known = files_.find(path);
  if (known == files_.end() || known->second.text != read.text) {
    // The in-place parser cuts the text up; the copy kept is the file's.
    std::vector<char> text = read.text;
    // A text the parser refuses throws before the first record is stored, and files_ keeps the
    // entry of the last good read.
    if (!ParseFile(path, &read)) {
      LOG_ERROR("CResource::LoadObjectConfig", gbk::kXmlParseErrorComma, name);
      return nullptr;
    }
    read.text = std::move(text);
    known = files_.insert_or_assign(path, std::move(read)).first;
  }
  // An empty ID attribute sets id_seen too, so a file whose one element has ID="" gets past this
  // check and gives nullptr from `last`.
  if (!known->second.id_seen) {
    LOG_WARN("CResource::LoadObjectConfig", "config can not found id, config:", name);
    return nullptr;
  }
  return known->second.last;
}

bool CResource::ParseFile(const std::string& path, FileRead* read) {
  try {
    rapidxml::xml_document<char> doc;
    ParseXml(read->text.data(), &doc);
    const Node* root = doc.first_node();
    // A document without an element is not well-formed XML.
    if (root == nullptr) return false;
    for (const Node* node = root->first_node(); node != nullptr; node = node->next_sibling()) {
      if (node->type() != rapidxml::node_element || NameOf(node) != "Property") continue;
      auto record = std::make_unique<ConfigRecord>();
      for (const Attr* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
        const std::string_view attr_name = NameOf(a);
        if (attr_name == "ID") {
          record->id = ValueOf(a);
          read->id_seen = true;
        }
        if (attr_name == "class") {
          record->class_name = ValueOf(a);
        } else {
          record->properties.push_back({std::string(attr_name), ValueOf(a)});
        }
      }
      if (record->id.empty()) {
        LOG_ERROR("CResource::LoadObjectConfig", "erro id, path:", path);
        continue;
      }
      owned_.push_back(std::move(record));
      const ConfigRecord* stored = owned_.back().get();
      records_.push_back(stored);
      // emplace leaves a known ID alone: if two elements share one, the key finds the first while
      // `last` ends at the second.
      keys_.emplace(stored->id, records_.size() - 1);
      read->last = stored;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

const ConfigRecord* CResource::GetObjectConfig(const char* key) {
  if (key == nullptr) key = "";
  auto found = keys_.find(std::string_view(key));
  if (found != keys_.end()) {
    const size_t position = found->second;
    if (position >= records_.size()) {
      LOG_ERROR("CResource::GetObjectConfig", "error index:", static_cast<uint64_t>(position),
                ",name:", key);
      return nullptr;
    }
    return records_[position];
  }
  const ConfigRecord* record = LoadObjectConfig(key);
  if (record == nullptr) return nullptr;
  // The same record gets a second position: a new file with one element puts it at 0 under its ID
  // and at 1 under the file name.
  records_.push_back(record);
  // When the key is the ID the load has just entered, that entry stays.
  keys_.emplace(key, records_.size() - 1);
  return record;
}
