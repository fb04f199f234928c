/*
 * Manages the pool blocks behind 64-bit integer and text cells: the setters take them, and Release
 * picks what to give back by the cell's type, which must therefore not change while a block is
 * held.
 */
#include "server/objects/object_attribute.h"

#include <cstring>

#include "interface/attr_types.h"
#include "tools/mem_pool.h"

namespace {
constexpr uint64_t kInt64Block = 8;
}

void AttrCell::Reset(int cell_type) {
  type = static_cast<uint16_t>(cell_type);
  switch (cell_type) {
    case VTYPE_INT:
      i32 = 0;
      break;
    case VTYPE_FLOAT:
      f32 = 0.0f;
      break;
    case VTYPE_STRING:
      text = nullptr;
      break;
    default:
      i64 = nullptr;
      break;
  }
}

void AttrCell::Release() {
  if (type == VTYPE_INT64 && i64 != nullptr) {
    GetMemPool()->Free(i64, kInt64Block);
    i64 = nullptr;
  } else if (type == VTYPE_STRING && text != nullptr) {
    // The size is measured again from the text, so a stored text must not be shortened in place:
    // "abc" was taken as 4 bytes.
    GetMemPool()->Free(text, std::strlen(text) + 1);
    text = nullptr;
  }
}

bool AttrCell::SetInt64(int64_t v) {
  // A missing block reads as 0, so a fresh cell set to 0 takes none.
  if (GetInt64() == v) return false;
  if (i64 == nullptr) i64 = static_cast<int64_t*>(GetMemPool()->Alloc(kInt64Block));
  *i64 = v;
  return true;
}

bool AttrCell::SetString(const char* v) {
  if (v == nullptr) v = "";
  if (std::strcmp(GetString(), v) == 0) return false;
  const size_t size = std::strlen(v) + 1;
  // Copy before the old block goes: `v` may point into it.
  char* block = static_cast<char*>(GetMemPool()->Alloc(size));
  std::memcpy(block, v, size);
  Release();
  text = block;
  return true;
}
