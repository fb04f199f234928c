#include "server/objects/object.h"

// CObject's snapshot writing, apart from the object's attribute access: the
// JSON document of its saved attributes that its cache file holds and its
// hand-over to the manager carries.

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "server/objects/class_set.h"

namespace {

// Compact, members in byte order, numbers as jsoncpp writes them. Bytes
// above 0x7F pass through as they are, so GBK texts survive the round trip
// through the cache and the manager.
Json::StreamWriter& SnapshotWriter() {
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

// A text the JSON writer copies as it is: printable ASCII without '"' and
// '\\'.
bool Plain(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '\\') return false;
  }
  return true;
}

// A finite double as the JSON writer renders it: 17 significant digits,
// and ".0" after a number that would otherwise read as an integer.
void AppendReal(double v, std::string* out) {
  char text[40];
  const int n = std::snprintf(text, sizeof(text), "%.17g", v);
  out->append(text, static_cast<size_t>(n));
  if (std::strpbrk(text, ".e") == nullptr) out->append(".0");
}

}  // namespace

bool CObject::Save(std::string& out, bool with_engine) {
  if (SavePlain(out, with_engine)) return true;
  Json::Value doc;
  const int count = AttrCount();
  for (int i = 0; i < count; ++i) {
    const AttrDesc& desc = attrs_->Get(i);
    if ((desc.save & kSaveBit) == 0) continue;
    const AttrCell& cell = cells_[i];
    switch (cell.type) {
      case VTYPE_INT:
        doc[desc.name] = cell.GetInt();
        break;
      case VTYPE_INT64:
        doc[desc.name] = static_cast<Json::Int64>(cell.GetInt64());
        break;
      case VTYPE_FLOAT:
        doc[desc.name] = static_cast<double>(cell.GetFloat());
        break;
      case VTYPE_STRING:
        doc[desc.name] = cell.GetString();
        break;
      default:
        LOG_ERROR("CObject::Save", "can not find type:", static_cast<int>(cell.type),
                  "name:", desc.name);
        break;
    }
  }
  if (with_engine) {
    doc["ENGINE_CONFIG"] = config_;
    doc["ENGINE_SCRIPT"] = script_;
  }
  std::ostringstream text;
  SnapshotWriter().write(doc, &text);
  text << '\n';
  out = text.str();
  return true;
}

// The snapshot of the one-second tick, many objects at a time: written
// directly, byte for byte as the JSON writer writes it, for the common case
// (names and texts of plain ASCII, finite numbers, names unique). False for
// anything else, which the writer does.
bool CObject::SavePlain(std::string& out, bool with_engine) const {
  struct Member {
    const char* name;
    const AttrCell* cell;  // null: an engine text
    const char* text;
  };
  Member members[64];
  size_t count = 0;
  const int attrs = AttrCount();
  for (int i = 0; i < attrs; ++i) {
    const AttrDesc& desc = attrs_->Get(i);
    if ((desc.save & kSaveBit) == 0) continue;
    if (count == 62 || !Plain(desc.name.c_str())) return false;
    members[count++] = Member{desc.name.c_str(), &cells_[i], nullptr};
  }
  if (with_engine) {
    members[count++] = Member{"ENGINE_CONFIG", nullptr, config_.c_str()};
    members[count++] = Member{"ENGINE_SCRIPT", nullptr, script_.c_str()};
  }
  if (count == 0) return false;
  std::sort(members, members + count,
            [](const Member& a, const Member& b) { return std::strcmp(a.name, b.name) < 0; });
  out.clear();
  out.push_back('{');
  for (size_t i = 0; i < count; ++i) {
    const Member& m = members[i];
    if (i > 0 && std::strcmp(members[i - 1].name, m.name) == 0) return false;
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(m.name);
    out.append("\":");
    const char* text = m.text;
    if (m.cell != nullptr) {
      switch (m.cell->type) {
        case VTYPE_INT:
          out.append(std::to_string(m.cell->GetInt()));
          break;
        case VTYPE_INT64:
          out.append(std::to_string(m.cell->GetInt64()));
          break;
        case VTYPE_FLOAT:
          if (!std::isfinite(m.cell->GetFloat())) return false;
          AppendReal(static_cast<double>(m.cell->GetFloat()), &out);
          break;
        case VTYPE_STRING:
          text = m.cell->GetString();
          break;
        default:
          return false;  // the writer's path logs it
      }
    }
    if (text != nullptr) {
      if (!Plain(text)) return false;
      out.push_back('"');
      out.append(text);
      out.push_back('"');
    }
  }
  out.append("}\n");
  return true;
}
