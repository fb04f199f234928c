// The class list reader: the input is class_define.xml. Class files it
// names are missing, which the reader logs and passes over.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "server/objects/class_loader.h"
#include "server/objects/class_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  const std::string& dir = fuzz::ScratchDir();
  if (!fuzz::WriteFile(dir + "/" + CClassLoader::kClassDefineFile, data, size)) return 0;
  CClassSet classes;
  CClassLoader(classes, dir).InitLogicClass();
  return 0;
}
