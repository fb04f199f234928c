/*
 * Keeps the classes by position and by name, and makes and destroys their objects. AddCreator and
 * AddAttribute fill the tables; Create takes a memory block, constructs the kind that the class's
 * type text names and binds the object to the class's attribute table; Recycle ends the object and
 * files its block under the same class. An object sizes its cells from the table when Create
 * initialises it, so an attribute added later has no cell in the objects that already exist.
 */
#include "server/objects/class_set.h"

#include <new>

#include "base/log.h"
#include "interface/attr_types.h"
#include "server/objects/component.h"
#include "server/objects/line.h"
#include "server/objects/production.h"

namespace {

enum class Kind { kNone, kProduction, kLine, kComponent };

Kind KindOf(const std::string& type) {
  if (type == "TYPE_PRODUCTION") return Kind::kProduction;
  if (type == "TYPE_LINE") return Kind::kLine;
  if (type == "TYPE_COMPONENT") return Kind::kComponent;
  return Kind::kNone;
}

// Create turns kNone away before asking for a size, so the default case serves components.
size_t SizeOf(Kind kind) {
  switch (kind) {
    case Kind::kProduction:
      return sizeof(CProduction);
    case Kind::kLine:
      return sizeof(CLine);
    default:
      return sizeof(CComponent);
  }
}

}  // namespace

// The count before the push is the new position, so the third attribute gets index 2. For a
// repeated name emplace would keep the first index and Find would never give the later one, which
// is why AddAttribute looks for duplicates first.
int AttrTable::Append(const char* name, int type, int save) {
  const int index = Count();
  descs_.push_back(AttrDesc{type, save, name});
  index_.emplace(name, index);
  return index;
}

CClassSet::~CClassSet() {
  for (auto& entry : classes_) {
    // Recycle has already run the destructors, so only raw memory is released here, matching the
    // ::operator new in Create.
    for (void* block : entry->free_objects) ::operator delete(block);
  }
}

bool CClassSet::AddCreator(const char* name, const char* type) {
  if (name == nullptr) name = "";
  if (type == nullptr) type = "";
  if (index_.find(std::string_view(name)) != index_.end()) {
    LOG_ERROR("CClassSet::AddCreator", "creator repeated:", name);
    return false;
  }
  auto entry = std::make_unique<ClassEntry>();
  // The table has its own heap allocation, so the pointers that objects hold to it stay valid
  // while classes_ grows.
  entry->attrs = std::make_unique<AttrTable>();
  entry->type = type;
  entry->name = name;
  // Read before the push_back below, the count is the position the entry is about to take: 0 for
  // the first class.
  index_.emplace(name, GetClassCount());
  classes_.push_back(std::move(entry));
  return true;
}

bool CClassSet::GetIndex(const char* name, int& index) const {
  if (name == nullptr) return false;
  auto found = index_.find(std::string_view(name));
  if (found == index_.end()) return false;
  index = found->second;
  return true;
}

void CClassSet::CalculateNeedMemory() const {
  for (const auto& entry : classes_) {
    if (KindOf(entry->type) == Kind::kNone) {
      // The class stays registered; Create refuses it each time it is asked for one.
      LOG_ERROR("CClassSet::CalculateNeedMemory", "error type:", entry->name);
    }
  }
}

CObject* CClassSet::Create(IObjectHost* server, int class_index) {
  // Sign extension followed by the unsigned cast turns -1 into 18446744073709551615, so the single
  // comparison below also rejects negative indexes. The log line shows the converted number.
  const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(class_index));
  const uint64_t count = classes_.size();
  if (index >= count) {
    LOG_ERROR("CClassSet::Create", "create class failed, index:", index, ", size:", count);
    return nullptr;
  }
  ClassEntry& entry = *classes_[index];
  const Kind kind = KindOf(entry.type);
  if (kind == Kind::kNone) {
    LOG_ERROR("CClassSet::Create", "error class:", entry.name);
    return nullptr;
  }
  void* block;
  if (!entry.free_objects.empty()) {
    // A block on this list came from an object of the same class, and so of the same kind, so its
    // size fits.
    block = entry.free_objects.back();
    entry.free_objects.pop_back();
  } else {
    block = ::operator new(SizeOf(kind));
  }
  CObject* object;
  switch (kind) {
    case Kind::kProduction:
      object = new (block) CProduction();
      break;
    case Kind::kLine:
      object = new (block) CLine(server);
      break;
    default:
      object = new (block) CComponent();
      break;
  }
  object->Init(class_index, entry.attrs.get());
  return object;
}

void CClassSet::Recycle(CObject* object) {
  if (object == nullptr) return;
  // The index has to be read now, as the object cannot be asked once its destructor has run.
  const int class_index = object->GetClassIndex();
  if (class_index < 0 || class_index >= GetClassCount()) {
    // No class means no list to keep the block on, so the object and its memory go together.
    delete object;
    return;
  }
  object->~CObject();
  classes_[static_cast<size_t>(class_index)]->free_objects.push_back(object);
}

int CClassSet::AddAttribute(int class_index, const char* name, int type, bool save) {
  if (name == nullptr) name = "";
  if (static_cast<uint64_t>(static_cast<int64_t>(class_index)) >= classes_.size()) {
    LOG_ERROR("COperateCore::Add", "class index exceed scale, name:", name);
    return -1;
  }
  // The valid codes run without a gap from VTYPE_INT to VTYPE_STRING, 2 to 5, so 1 or 6 is
  // refused.
  if (type < VTYPE_INT || type > VTYPE_STRING) {
    LOG_ERROR("COperateCore::Add", "property type error, prop:", name, ",type:", type);
    return -1;
  }
  AttrTable& attrs = *classes_[static_cast<size_t>(class_index)]->attrs;
  if (attrs.Find(name) >= 0) {
    LOG_ERROR("COperateCore::Add", "property already exists, name:", name);
    return -1;
  }
  // The stored value is a mode, not a flag: testing it against kSaveBit gives 0 for kSaveModeNone
  // (1 & 2) and 2 for kSaveBit.
  return attrs.Append(name, type, save ? kSaveBit : kSaveModeNone);
}

AttrTable* CClassSet::GetAttrTable(int class_index) {
  if (class_index < 0 || class_index >= GetClassCount()) return nullptr;
  return classes_[static_cast<size_t>(class_index)]->attrs.get();
}

const ClassEntry* CClassSet::GetClass(int class_index) const {
  if (class_index < 0 || class_index >= GetClassCount()) return nullptr;
  return classes_[static_cast<size_t>(class_index)].get();
}
