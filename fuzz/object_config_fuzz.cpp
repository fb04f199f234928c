// The object configuration reader: the input is one configuration file,
// loaded and then looked up by its name and by an ID it may hold.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "server/objects/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  const std::string& dir = fuzz::ScratchDir();
  if (!fuzz::WriteFile(dir + "/config.xml", data, size)) return 0;
  CResource store;
  store.SetResourcePath(dir);
  const ConfigRecord* record = store.LoadObjectConfig("config.xml");
  if (record) (void)store.GetObjectConfig(record->id.c_str());
  (void)store.GetObjectConfig("config.xml");
  return 0;
}
