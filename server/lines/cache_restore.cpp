#include "server/lines/cache_restore.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A number too large for a double (an infinity the snapshot wrote as
// 1e+9999) makes the whole document unreadable. Each such number outside
// the texts becomes null, so it costs its member only. False when there was
// none.
bool MendNumbers(const std::string& text, std::string* mended) {
  mended->clear();
  bool changed = false;
  bool in_text = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_text) {
      mended->push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        mended->push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_text = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_text = true;
      mended->push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '\0' &&
             std::strchr("0123456789.eE+-", text[end]) != nullptr) {
        ++end;
      }
      const std::string number = text.substr(i, end - i);
      errno = 0;
      const double value = std::strtod(number.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(value)) {
        mended->append("null");
        changed = true;
      } else {
        mended->append(number);
      }
      i = end;
      continue;
    }
    mended->push_back(c);
    ++i;
  }
  return changed;
}

}  // namespace

bool RestoreSnapshot(COperateCore& core, const std::string& name, const std::string& text,
                     const std::string& source, std::string* why) {
  Json::Value doc;
  // Anything but an object document is not a snapshot.
  if (!json_text::ParseObject(text, &doc)) {
    std::string mended;
    if (!MendNumbers(text, &mended) || !json_text::ParseObject(mended, &doc)) {
      if (why != nullptr) *why = "not a JSON object";
      return false;
    }
  }
  const Json::Value& snapshot = doc;  // reads must not add members
  const Json::Value& config = snapshot[kEngineConfig];
  if (config.isNull()) {
    if (why != nullptr) *why = "no ENGINE_CONFIG";
    return false;
  }
  if (!config.isString()) {
    LOG_WARN("CWorkshop::RestoreCache", "ENGINE_CONFIG is not a text, name:", name);
    if (why != nullptr) *why = "ENGINE_CONFIG is not a text";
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
    if (value.isNull()) {
      // A value no attribute can take (a NaN or an infinity the snapshot
      // could not write as a number): the member keeps what the
      // configuration gave it.
      LOG_WARN("CWorkshop::RestoreCache", "member not restored, file:", source, ",member:", member);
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
