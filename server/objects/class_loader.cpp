/*
 * Turns the XML class definitions into registry entries. InitLogicClass parses the definition file
 * and hands its root to LoadLogicClass, which registers a class, has LoadByFile append the
 * attributes of that class's own file, and only then descends into the classes nested in it. Class
 * indexes therefore follow the order of the definitions, a new parent before its new children, and
 * attribute indexes follow the order of the property elements. Exceptions from the parser are
 * caught in these methods and become log lines.
 */
#include "server/objects/class_loader.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "interface/attr_types.h"
#include "rapidxml/rapidxml.hpp"
#include "server/objects/class_set.h"
#include "server/objects/gbk_text.h"
#include "server/objects/resource.h"
#include "server/objects/xml_parse.h"

namespace {

using Node = rapidxml::xml_node<char>;
using Attr = rapidxml::xml_attribute<char>;

// Text and comments between elements can be nodes too, so the node type is tested as well as the
// name. The comparison goes by the stored name length and needs no terminator after the name.
bool IsElement(const Node* node, std::string_view name) {
  return node->type() == rapidxml::node_element &&
         std::string_view(node->name(), node->name_size()) == name;
}

// Reads and parses a whole file into `doc`, which parses in place in `text`.
// Gives the root element; nullptr when the file cannot be read or holds no
// element. Throws what the parser throws.
Node* ParseFile(const char* path, std::vector<char>* text, rapidxml::xml_document<char>* doc) {
  if (!CResource::ReadFile(path, text)) return nullptr;
  ParseXml(text->data(), doc);
  // The nodes belong to `doc` and their names and values point into `text`, so the caller must
  // keep both alive, and `text` unchanged, for as long as it uses the result.
  return doc->first_node();
}

}  // namespace

CClassLoader::CClassLoader(CClassSet& classes, std::string resource_path, AppendAttr append)
    : classes_(classes), resource_path_(std::move(resource_path)), append_(std::move(append)) {
  // LoadByFile calls append_ without testing it, and calling an empty std::function throws
  // std::bad_function_call, so the fallback is put in place here.
  if (!append_) {
    CClassSet* registry = &classes;
    append_ = [registry](int class_index, const char* name, int type, bool save) {
      return registry->AddAttribute(class_index, name, type, save);
    };
  }
}

// Matches the whole text with its case: "Int" or "int32" gives VTYPE_UNKNOWN.
int CClassLoader::DataTypeCode(const char* text) {
  if (std::strcmp(text, "int") == 0) return VTYPE_INT;
  if (std::strcmp(text, "int64") == 0) return VTYPE_INT64;
  if (std::strcmp(text, "float") == 0) return VTYPE_FLOAT;
  if (std::strcmp(text, "string") == 0) return VTYPE_STRING;
  return VTYPE_UNKNOWN;
}

bool CClassLoader::InitLogicClass() {
  if (resource_path_.empty()) {
    LOG_ERROR("CWorkshop::InitLogicClass", "can not find resouce path");
    return false;
  }
  std::string path;
  if (!CResource::JoinPath(resource_path_, kClassDefineFile, kClassDefinePathBuffer, &path)) {
    LOG_ERROR("CWorkshop::InitLogicClass", "resource path too long, name:", kClassDefineFile);
    return false;
  }
  // Both are declared outside the try block because `root` refers to them until LoadLogicClass has
  // finished.
  std::vector<char> text;
  rapidxml::xml_document<char> doc;
  Node* root = nullptr;
  try {
    root = ParseFile(path.c_str(), &text, &doc);
  } catch (const std::exception&) {
    root = nullptr;
  }
  if (root == nullptr) {
    LOG_ERROR("CWorkshop::InitLogicClass", gbk::kXmlParseError);
    return false;
  }
  LoadLogicClass(root);
  return true;
}

// Recursive, and a null element counts as an empty list. With A holding B and followed by C, an
// empty registry gives A index 0, B index 1 and C index 2.
bool CClassLoader::LoadLogicClass(rapidxml::xml_node<char>* element) {
  if (element == nullptr) return true;
  try {
    for (Node* child = element->first_node(); child != nullptr; child = child->next_sibling()) {
      if (!IsElement(child, "class")) continue;
      const Attr* id = child->first_attribute("id");
      const Attr* type = child->first_attribute("type");
      const Attr* file = child->first_attribute("path");
      // An incomplete definition hides the classes nested in it as well.
      if (id == nullptr || type == nullptr || file == nullptr) continue;
      // A repeated id has been logged; its class file goes to the class
      // registered first.
      classes_.AddCreator(id->value(), type->value());
      // Whether AddCreator accepted the id or found it repeated, the id is registered by now, so
      // the lookup replaces the -1.
      int class_index = -1;
      classes_.GetIndex(id->value(), class_index);
      std::string path;
      if (CResource::JoinPath(resource_path_, file->value(), kClassFilePathBuffer, &path)) {
        LoadByFile(class_index, path.c_str());
      } else {
        // A path that does not fit costs the class its attributes only; it stays registered and
        // its nested classes are still loaded.
        LOG_ERROR("CWorkshop::LoadLogicClass", "class file path too long, path:", file->value());
      }
      LoadLogicClass(child);
    }
  } catch (const std::exception&) {
    // Each level of the recursion has its own handler, so an exception in a nested level ends that
    // level and the parent goes on with its next child.
    LOG_ERROR("CWorkshop::LoadLogicClass", gbk::kXmlParseError);
    return false;
  }
  return true;
}

bool CClassLoader::LoadByFile(int class_index, const char* path) {
  std::vector<char> text;
  rapidxml::xml_document<char> doc;
  try {
    // The whole file is parsed before the first append, so a malformed file adds no attributes at
    // all.
    const Node* root = ParseFile(path, &text, &doc);
    if (root == nullptr) {
      LOG_ERROR("CWorkshop::LoadByFile", gbk::kXmlParseErrorPath, path);
      return true;
    }
    for (const Node* child = root->first_node(); child != nullptr; child = child->next_sibling()) {
      if (!IsElement(child, "property")) continue;
      // Attribute names are matched with their case: Name and DataType are capitalised, save is
      // not.
      const Attr* name = child->first_attribute("Name");
      const Attr* data_type = child->first_attribute("DataType");
      const Attr* save = child->first_attribute("save");
      if (name == nullptr || data_type == nullptr) continue;
      // Only the exact text "true" marks the attribute as saved; "True", "1" or a missing
      // attribute leave it unsaved.
      const bool saved = save != nullptr && std::strcmp(save->value(), "true") == 0;
      // A refused append has been logged and does not stop the file.
      append_(class_index, name->value(), DataTypeCode(data_type->value()), saved);
    }
  } catch (const std::exception&) {
    LOG_ERROR("CWorkshop::LoadByFile", gbk::kXmlParseErrorPath, path);
  }
  return true;
}
