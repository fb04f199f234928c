// The restore of a cached object, as the server runs it at line load: the
// input is a cache file's bytes, read back through the logic core into an
// object of a line whose class has an attribute of every type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "interface/attr_types.h"
#include "server/core/operate_core.h"
#include "server/lines/cache_restore.h"
#include "server/objects/class_set.h"
#include "server/objects/line.h"
#include "server/objects/object_factory.h"
#include "tests/support/fake_context.h"

namespace {

// The core and its line live for the whole run; the restore's progress
// lines go nowhere.
COperateCore& Core() {
  static COperateCore* core = [] {
    std::freopen("/dev/null", "w", stdout);
    const std::string& dir = fuzz::ScratchDir();
    FILE* config = std::fopen((dir + "/machine1.xml").c_str(), "w");
    if (config == nullptr) std::abort();
    std::fputs("<c><Property ID=\"m1\" class=\"Machine\" count=\"1\" rate=\"0.5\"/></c>\n", config);
    std::fclose(config);

    auto* context = new testing_support::FakeContext(dir);
    // Objects made while a line loads have no cache file yet.
    context->state = kStateUnknown;
    context->data_root = dir;
    CClassSet& classes = context->classes;
    classes.AddCreator("Machine", "TYPE_COMPONENT");
    int machine = -1;
    classes.GetIndex("Machine", machine);
    classes.AddAttribute(machine, "ID", VTYPE_STRING, true);
    classes.AddAttribute(machine, "count", VTYPE_INT, true);
    classes.AddAttribute(machine, "total", VTYPE_INT64, true);
    classes.AddAttribute(machine, "rate", VTYPE_FLOAT, true);
    classes.AddAttribute(machine, "label", VTYPE_STRING, false);
    CLine* line = context->MakeLine(1);
    if (line == nullptr) std::abort();
    auto* made = new COperateCore(*context);
    made->SetFactory(line->GetOwnFactory());
    return made;
  }();
  return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  COperateCore& core = Core();
  RestoreSnapshot(core, "fuzzed", std::string(reinterpret_cast<const char*>(data), size));
  // The next input finds the object made anew, as a fresh line load would.
  core.DeleteObj("fuzzed");
  core.factory()->ReleaseDeleted();
  return 0;
}
