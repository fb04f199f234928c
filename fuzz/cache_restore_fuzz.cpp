// The cache-file restore: the input is an object's snapshot, read as the
// server reads it and applied member by member to an object whose class
// has an attribute of every type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "interface/attr_types.h"
#include "server/objects/class_set.h"
#include "base/json_text.h"
#include "server/objects/object.h"

namespace {
const AttrTable& Attributes() {
  static const AttrTable* table = [] {
    AttrTable* attrs = new AttrTable();
    attrs->Append("ID", VTYPE_STRING, kSaveBit);
    attrs->Append("count", VTYPE_INT, kSaveBit);
    attrs->Append("total", VTYPE_INT64, kSaveBit);
    attrs->Append("rate", VTYPE_FLOAT, kSaveBit);
    attrs->Append("ENGINE_CONFIG", VTYPE_STRING, kSaveBit);
    return attrs;
  }();
  return *table;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  Json::Value doc;
  if (!json_text::ParseObject(std::string(reinterpret_cast<const char*>(data), size), &doc))
    return 0;
  const Json::Value& snapshot = doc;
  CObject object;
  object.Init(0, &Attributes());
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const std::string member = it.name();
    const Json::Value& value = *it;
    switch (object.GetAttrType(member.c_str())) {
      case VTYPE_STRING:
        if (value.isString()) object.SetString(member.c_str(), value.asCString());
        break;
      case VTYPE_INT:
        if (value.isInt()) object.SetInt(member.c_str(), value.asInt());
        break;
      case VTYPE_INT64:
        if (value.isInt64()) object.SetInt64(member.c_str(), value.asInt64());
        break;
      case VTYPE_FLOAT:
        if (value.isNumeric()) object.SetFloat(member.c_str(), value.asFloat());
        break;
      default:
        break;
    }
  }
  return 0;
}
