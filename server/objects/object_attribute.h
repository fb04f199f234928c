// One attribute value of an object: the attribute's type and 8 bytes of
// value. 32-bit integers and floats live in the cell; 64-bit integers and
// texts live in blocks of the process-wide memory pool, taken on the first
// change away from 0 or "" and given back with the size they were taken with.
// Ownership: the owning object's cell array; Release gives the block back.
// Thread: the main thread only.
#pragma once

#include <cstdint>

struct AttrCell {
  AttrCell() = default;
  // A cell owns its pool block: a copy would give the same block back twice.
  AttrCell(const AttrCell&) = delete;
  AttrCell& operator=(const AttrCell&) = delete;

  // Makes an empty cell of `type` (0, "", no block). Gives nothing back.
  void Reset(int cell_type);
  // Gives the cell's block back to the pool; the cell holds 0 or "" after.
  void Release();

  // Setters store only a changed value and tell whether they stored one.
  // REQUIRES: the matching type.
  bool SetInt(int32_t v) {
    if (i32 == v) return false;
    i32 = v;
    return true;
  }
  bool SetInt64(int64_t v);
  // A NaN, stored or new, never compares equal, so it is always stored.
  bool SetFloat(float v) {
    if (f32 == v) return false;
    f32 = v;
    return true;
  }
  bool SetString(const char* v);

  int32_t GetInt() const { return i32; }
  int64_t GetInt64() const { return i64 != nullptr ? *i64 : 0; }
  float GetFloat() const { return f32; }
  const char* GetString() const { return text != nullptr ? text : ""; }

  uint16_t type;
  union {
    int32_t i32;   // VTYPE_INT
    float f32;     // VTYPE_FLOAT
    int64_t* i64;  // VTYPE_INT64: an 8-byte block, or none for 0
    char* text;    // VTYPE_STRING: length + 1 bytes, or none for ""
  };
};
