// The class file reader: the input is one class's attribute file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/objects/class_loader.h"
#include "server/objects/class_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  const std::string path = fuzz::ScratchDir() + "/class.xml";
  if (!fuzz::WriteFile(path, data, size)) return 0;
  CClassSet classes;
  classes.AddCreator("Machine", "TYPE_COMPONENT");
  CClassLoader(classes, fuzz::ScratchDir()).LoadByFile(0, path.c_str());
  return 0;
}
