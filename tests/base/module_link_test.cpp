// Both logic modules resolve every symbol they need from their own libraries:
// loaded into a program that holds nothing of the server, with every
// reference bound at once, they still load. A module that relied on the
// server executable's exported symbols would fail here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string BinDir() {
  const char* dir = std::getenv("WORKSHOP_BIN_DIR");
  return dir != nullptr ? std::string(dir) + "/" : std::string("./");
}

TEST(ModuleLink, EachModuleLoadsWithoutTheServer) {
  for (const char* module : {"event_logic.so", "python/event_logic.so"}) {
    const std::string path = BinDir() + module;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << path << ": " << dlerror();
    EXPECT_NE(dlsym(handle, "GetLogicEvent"), nullptr) << path;
    // The modules stay loaded, as in the server: unloading libpython's
    // dependants mid-process is not what they are built for.
  }
}

}  // namespace
