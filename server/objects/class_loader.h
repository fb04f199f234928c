// Reads the class definitions of the resource directory into the class
// registry: class_define.xml lists the classes, one class file per class
// lists its attributes. The server's InitLogicClass, LoadLogicClass and
// LoadByFile delegate here, so their log lines carry those names.
// Ownership: a short-lived helper; it holds references to the registry and
// the append operation, both owned by the caller.
// Thread: the main thread only, during start-up.
#pragma once

#include <functional>
#include <string>

class CClassSet;

namespace rapidxml {
template <class Ch>
class xml_node;
}

class CClassLoader {
 public:
  // Appends one attribute to a class: the new index, or -1 after a log line.
  using AppendAttr = std::function<int(int class_index, const char* name, int type, bool save)>;

  static constexpr const char* kClassDefineFile = "class_define.xml";
  // Buffer sizes of the two formatted paths, NUL included.
  static constexpr size_t kClassDefinePathBuffer = 128;
  static constexpr size_t kClassFilePathBuffer = 260;

  // Without `append`, attributes go straight to the registry's AddAttribute.
  CClassLoader(CClassSet& classes, std::string resource_path, AppendAttr append = nullptr);

  // Reads class_define.xml; false when the resource directory is not set or
  // the file cannot be read or parsed.
  bool InitLogicClass();
  // Registers the classes defined by the children of `element`, depth first.
  bool LoadLogicClass(rapidxml::xml_node<char>* element);
  // Appends the attributes of one class file; a bad file is logged and the
  // class keeps what it has, so this is always true.
  bool LoadByFile(int class_index, const char* path);

  // "int", "int64", "float", "string"; anything else is VTYPE_UNKNOWN.
  static int DataTypeCode(const char* text);

 private:
  CClassSet& classes_;
  std::string resource_path_;
  AppendAttr append_;
};
