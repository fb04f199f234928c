// Attribute value types shared by the server and logic modules.
#pragma once

enum AttrType {
  VTYPE_UNKNOWN = -1,
  VTYPE_INT = 2,     // 32-bit signed integer
  VTYPE_INT64 = 3,   // 64-bit signed integer
  VTYPE_FLOAT = 4,   // 32-bit IEEE single-precision number
  VTYPE_STRING = 5,  // NUL-terminated text of any length
};

// The type's name as class files spell it: "int", "int64", "float",
// "string"; "unknown" for any other code.
inline const char* AttrTypeName(int type) {
  switch (type) {
    case VTYPE_INT:
      return "int";
    case VTYPE_INT64:
      return "int64";
    case VTYPE_FLOAT:
      return "float";
    case VTYPE_STRING:
      return "string";
    default:
      return "unknown";
  }
}
