/*
 * Holds an object's attribute values in an array of typed cells, cell i belonging to attribute i
 * of the class's table. Init makes the cells and comes first, since without a table no name is
 * found. The typed setters and getters reach their cell through CellByName or CellByIndex, which
 * log and refuse a wrong name, index or type. When a cell reports that a setter changed it,
 * Changed passes this on to the factory. LoadConfig converts configuration text and writes the
 * cells directly, without going through Changed.
 */
#include "server/objects/object.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "server/objects/class_set.h"
#include "server/objects/object_factory.h"
#include "server/objects/object_host.h"
#include "server/objects/resource.h"

namespace {

const char* TypeName(int type) {
  switch (type) {
    case VTYPE_INT:
      return "VTYPE_INT";
    case VTYPE_INT64:
      return "VTYPE_INT64";
    case VTYPE_FLOAT:
      return "VTYPE_FLOAT";
    case VTYPE_STRING:
      return "VTYPE_STRING";
    default:
      return "VTYPE_UNKNOWN";
  }
}

// Configuration values convert as the C library's leading-number rules say:
// leading blanks and a sign, then digits up to the first other character; no
// digits give 0. Out-of-range numbers stop at the type's limits.
int ParseInt(const std::string& text) {
  // The clamp keeps the cast from cutting off high bits: "3000000000" gives 2147483647, and "12ab"
  // gives 12.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

long long ParseInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

float ParseFloat(const std::string& text) {
  // "1e39" is finite as a double but above FLT_MAX, about 3.4e38, so it becomes positive infinity
  // below. An infinity or NaN from strtod skips that test and is converted as it is.
  const double v = std::strtod(text.c_str(), nullptr);
  // Narrowing a finite double beyond the float range is undefined.
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v > 0 ? HUGE_VALF : -HUGE_VALF;
  return static_cast<float>(v);
}

}  // namespace

CObject::~CObject() {
  // The bound is the size the array was made with, not the table's count, which may have grown
  // since.
  for (int i = 0; i < cell_count_; ++i) cells_[i].Release();
}

// An object that is not filed under a factory has no host, and LoadConfig by name then fails.
IObjectHost* CObject::Host() const { return factory_ != nullptr ? factory_->GetServer() : nullptr; }

int CObject::AttrCount() const {
  // The table can gain attributes after Init made the cells. With 3 cells and 5 attributes this
  // gives 3, so attributes 3 and 4 count as absent for this object.
  return attrs_ != nullptr ? std::min(cell_count_, attrs_->Count()) : 0;
}

int CObject::Lookup(const char* name) const {
  if (attrs_ == nullptr || name == nullptr) return -1;
  const int index = attrs_->Find(name);
  // One comparison covers both failures: Find's -1 is below any count and is returned as it is,
  // while an index without a cell becomes -1.
  return index < AttrCount() ? index : -1;
}

// Common path of the accessors by name. `func` is the accessor's own name, so the log line shows
// which call failed.
AttrCell* CObject::CellByName(const char* func, const char* name, int type) {
  const int index = Lookup(name);
  if (index < 0) {
    LOG_WARN(func, "property not found,name:", name, "desc:", config_);
    return nullptr;
  }
  AttrCell& cell = cells_[index];
  if (cell.type != type) {
    // The type logged is the one the caller asked for, not the one the attribute has.
    LOG_WARN(func, "property type not match, name:", name, ",not type:", TypeName(type),
             "desc:", config_);
    return nullptr;
  }
  return &cell;
}

// Common path of the accessors by index. `colon` alters only the wording of the index warning;
// SetIntByIndex passes true and the other accessors take the default.
AttrCell* CObject::CellByIndex(const char* func, int index, int type, bool colon) {
  if (!ValidIndex(index)) {
    LOG_WARN(func, colon ? "index error, name:" : "index error, name", name_);
    return nullptr;
  }
  AttrCell& cell = cells_[index];
  if (cell.type != type) {
    LOG_WARN(func, "property type not match, name:", attrs_->Get(index).name,
             ",not type:", TypeName(type), "desc:", config_);
    return nullptr;
  }
  return &cell;
}

// Requires a cell of this object's own array, because the index is the distance from its start: a
// pointer to cells_[3] gives 3. Without a factory there is no one to tell.
void CObject::Changed(const AttrCell* cell) {
  if (factory_ == nullptr) return;
  const int index = static_cast<int>(cell - cells_.get());
  // Only attributes written into snapshots mark the object as changed; the notification after it
  // goes out for unsaved attributes as well.
  if ((attrs_->Get(index).save & kSaveBit) != 0) factory_->MarkChanged(this);
  factory_->NotifyChanged(this, index);
}

int CObject::GetAttrType(const char* name) {
  const int index = Lookup(name);
  if (index < 0) {
    LOG_INFO("CObject::GetAttrType", "can not find attribute, name:", name);
    return VTYPE_UNKNOWN;
  }
  return cells_[index].type;
}

unsigned CObject::GetAttrNames(IStringList& names) {
  names.Clear();
  const int count = AttrCount();
  // Names are appended in index order, so a name's place in the list is also the index that the
  // ByIndex methods take.
  for (int i = 0; i < count; ++i) names.Append(attrs_->Get(i).name.c_str());
  return static_cast<unsigned>(count);
}

// The result tells whether an int attribute of this name exists, not whether its value changed;
// the cell's own answer decides whether Changed runs. The other setters, by name and by index,
// follow the same pattern.
bool CObject::SetInt(const char* name, int value) {
  AttrCell* cell = CellByName("CObject::SetInt", name, VTYPE_INT);
  if (cell != nullptr && cell->SetInt(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetInt64(const char* name, long long value) {
  AttrCell* cell = CellByName("CObject::SetInt64", name, VTYPE_INT64);
  if (cell != nullptr && cell->SetInt64(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetFloat(const char* name, float value) {
  AttrCell* cell = CellByName("CObject::SetFloat", name, VTYPE_FLOAT);
  if (cell != nullptr && cell->SetFloat(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetString(const char* name, const char* value) {
  AttrCell* cell = CellByName("CObject::SetString", name, VTYPE_STRING);
  if (cell != nullptr && cell->SetString(value)) Changed(cell);
  return cell != nullptr;
}

// A missing attribute or one of another type also reads as 0, so the result alone does not tell
// failure from a stored 0; GetAttrType does. The other numeric getters by name behave alike.
int CObject::QueryInt(const char* name) {
  AttrCell* cell = CellByName("CObject::QueryInt", name, VTYPE_INT);
  return cell != nullptr ? cell->GetInt() : 0;
}

long long CObject::QueryInt64(const char* name) {
  AttrCell* cell = CellByName("CObject::QueryInt64", name, VTYPE_INT64);
  return cell != nullptr ? cell->GetInt64() : 0;
}

float CObject::QueryFloat(const char* name) {
  AttrCell* cell = CellByName("CObject::QueryFloat", name, VTYPE_FLOAT);
  return cell != nullptr ? cell->GetFloat() : 0.0f;
}

const char* CObject::QueryString(const char* name) {
  AttrCell* cell = CellByName("CObject::QueryString", name, VTYPE_STRING);
  // A failed lookup gives an empty string, not null.
  return cell != nullptr ? cell->GetString() : "";
}

// Skips the search by name but still checks the type, so an index taken from another class is
// refused when the types differ.
bool CObject::SetIntByIndex(int index, int value) {
  AttrCell* cell = CellByIndex("CObject::SetIntByIndex", index, VTYPE_INT, true);
  if (cell != nullptr && cell->SetInt(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetInt64ByIndex(int index, long long value) {
  AttrCell* cell = CellByIndex("CObject::SetInt64ByIndex", index, VTYPE_INT64);
  if (cell != nullptr && cell->SetInt64(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetFloatByIndex(int index, float value) {
  AttrCell* cell = CellByIndex("CObject::SetFloatByIndex", index, VTYPE_FLOAT);
  if (cell != nullptr && cell->SetFloat(value)) Changed(cell);
  return cell != nullptr;
}

bool CObject::SetStringByIndex(int index, const char* value) {
  AttrCell* cell = CellByIndex("CObject::SetStringByIndex", index, VTYPE_STRING);
  if (cell != nullptr && cell->SetString(value)) Changed(cell);
  return cell != nullptr;
}

int CObject::QueryIntByIndex(int index) {
  AttrCell* cell = CellByIndex("CObject::QueryIntByIndex", index, VTYPE_INT);
  return cell != nullptr ? cell->GetInt() : 0;
}

long long CObject::QueryInt64ByIndex(int index) {
  AttrCell* cell = CellByIndex("CObject::QueryInt64ByIndex", index, VTYPE_INT64);
  return cell != nullptr ? cell->GetInt64() : 0;
}

float CObject::QueryFloatByIndex(int index) {
  AttrCell* cell = CellByIndex("CObject::QueryFloatByIndex", index, VTYPE_FLOAT);
  return cell != nullptr ? cell->GetFloat() : 0.0f;
}

const char* CObject::QueryStringByIndex(int index) {
  AttrCell* cell = CellByIndex("CObject::QueryStringByIndex", index, VTYPE_STRING);
  return cell != nullptr ? cell->GetString() : "";
}

// Pairs are applied in record order, so the last one wins when a name is repeated. An unknown name
// is logged and skipped and the rest still load, so the result is false only for a null record.
bool CObject::LoadConfig(const ConfigRecord* record) {
  if (record == nullptr) {
    LOG_ERROR("CObject::LoadConfig", "config is null");
    return false;
  }
  for (const ConfigProperty& pair : record->properties) {
    const int index = Lookup(pair.name.c_str());
    if (index < 0) {
      LOG_WARN("CObject::LoadConfig", "no this property, prop_name:", pair.name);
      continue;
    }
    AttrCell& cell = cells_[index];
    switch (cell.type) {
      // The cell's type, set from the class, decides how the text is read: "7.9" is stored as 7 in
      // an int cell and as 7.9 in a float cell.
      case VTYPE_INT:
        cell.SetInt(ParseInt(pair.value));
        break;
      case VTYPE_INT64:
        cell.SetInt64(ParseInt64(pair.value));
        break;
      case VTYPE_FLOAT:
        cell.SetFloat(ParseFloat(pair.value));
        break;
      case VTYPE_STRING:
        cell.SetString(pair.value.c_str());
        break;
      default:
        LOG_ERROR("CObject::LoadConfig", "can not found type:", static_cast<int>(cell.type));
        break;
    }
  }
  return true;
}

// Only checks that the host's resources know the configuration and then sets its name; the values
// reach the cells through the overload that takes a record.
bool CObject::LoadConfig(const char* config) {
  IObjectHost* host = Host();
  const ConfigRecord* record =
      host != nullptr ? host->GetResource().GetObjectConfig(config) : nullptr;
  if (record == nullptr) {
    LOG_WARN("CObject::LoadConfig", "config not found, config:", config);
    return false;
  }
  SetConfig(config);
  return true;
}

// The cells are made once, by the first call that brings a table. A later call replaces the table
// pointer and the class index but keeps the cells, and AttrCount then keeps lookups by name within
// them.
bool CObject::Init(int class_index, const AttrTable* attrs) {
  if (attrs_ == nullptr && attrs != nullptr) {
    cell_count_ = attrs->Count();
    cells_ = std::make_unique<AttrCell[]>(static_cast<size_t>(cell_count_));
    // Each cell is reset with the type of the attribute at the same index, which pairs the array
    // with the table.
    for (int i = 0; i < cell_count_; ++i) cells_[i].Reset(attrs->Get(i).type);
  }
  attrs_ = attrs;
  class_index_ = class_index;
  return true;
}
