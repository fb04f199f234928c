// Attribute value types shared by the server and logic modules.
#pragma once

enum AttrType {
  VTYPE_UNKNOWN = -1,
  VTYPE_INT = 2,     // 32-bit signed integer
  VTYPE_INT64 = 3,   // 64-bit signed integer
  VTYPE_FLOAT = 4,   // 32-bit IEEE single-precision number
  VTYPE_STRING = 5,  // NUL-terminated text of any length
};
