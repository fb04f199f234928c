// The INI reader on arbitrary text, then the lookups the server makes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ini_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  CIniFile ini;
  ini.Parse(std::string(reinterpret_cast<const char*>(data), size));
  (void)ini.GetString("server", "ip");
  (void)ini.GetInt("server", "port", 0);
  (void)ini.GetInt("", "", -1);
  return 0;
}
