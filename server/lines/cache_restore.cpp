#include "server/lines/cache_restore.h"

#include <cstdio>

#include "base/json_text.h"
#include "base/log.h"
#include "interface/attr_types.h"
#include "server/core/operate_core.h"
#include "server/objects/class_set.h"
#include "server/objects/object.h"
#include "server/objects/object_factory.h"

namespace {

constexpr char kEngineConfig[] = "ENGINE_CONFIG";

// A number goes to the attribute of the type it was saved from: integers to
// 32-bit (when they fit) or 64-bit attributes, reals and integers to float
// attributes. Anything else is left as it is; a 32-bit integer for another
// attribute type gets the core's own type message.
void ApplyNumber(COperateCore& core, const std::string& name, const std::string& member,
                 const Json::Value& value) {
  CLineFactory* factory = core.factory();
  CObject* object = factory != nullptr ? factory->FindObj(name.c_str()) : nullptr;
  const int index = object != nullptr ? object->GetAttrIndex(member.c_str()) : -1;
  const int type = index >= 0 ? object->GetAttrTable()->Get(index).type : VTYPE_UNKNOWN;
  if (type == VTYPE_INT64 && json_text::IsInteger(value) && value.isInt64()) {
    object->SetInt64ByIndex(index, value.asInt64());
  } else if (type == VTYPE_FLOAT &&
             (json_text::IsInteger(value) || value.type() == Json::realValue)) {
    core.SetFloat(name.c_str(), member.c_str(), value.asFloat());
  } else if (json_text::IsInt32(value)) {
    core.SetInt(name.c_str(), member.c_str(), value.asInt());
  }
}

}  // namespace

bool RestoreSnapshot(COperateCore& core, const std::string& name, const std::string& text) {
  Json::Value doc;
  // Anything but an object document is not a snapshot.
  if (!json_text::ParseObject(text, &doc)) return false;
  const Json::Value& snapshot = doc;  // reads must not add members
  const Json::Value& config = snapshot[kEngineConfig];
  if (config.isNull()) return false;
  if (!config.isString()) {
    LOG_WARN("CWorkshop::RestoreCache", "ENGINE_CONFIG is not a text, name:", name);
    return false;
  }
  // The result is not looked at: an object that exists already gets the
  // cached values all the same.
  core.CreateFromConfig(config.asCString(), name.c_str());
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string member = it.name();
    const Json::Value& value = *it;
    if (value.isString()) {
      std::printf("%s:%s\n", member.c_str(), value.asCString());
      core.SetString(name.c_str(), member.c_str(), value.asCString());
      continue;
    }
    if (json_text::IsInt32(value)) {
      std::printf("%s:%d\n", member.c_str(), value.asInt());
    } else {
      std::printf("%s:%s\n", member.c_str(), json_text::StyledText(value).c_str());
    }
    ApplyNumber(core, name, member, value);
  }
  return true;
}
