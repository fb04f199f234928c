// Texts between the server and Python. The server's texts are bytes (some of
// them GBK); Python sees them as str decoded as UTF-8 with surrogateescape,
// and the same codec turns a str back into bytes, so any byte sequence
// survives the round trip unchanged.
// Thread: any thread that holds the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

// New reference, or nullptr with a Python error set (only when out of
// memory). A null `text` counts as "".
PyObject* DecodeText(const char* data, size_t len);
PyObject* DecodeText(const char* text);
// The bytes of a str; false with a Python error set (a surrogate outside the
// escaped byte range).
bool EncodeText(PyObject* str, std::string* out);

// A str argument for a NUL-terminated parameter: a NUL inside is refused
// with ValueError, since the server would cut the text there.
struct ServerText {
  std::string bytes;
  const char* c_str() const { return bytes.c_str(); }
};

// Bytes to send: a str (encoded as above), bytes or bytearray; NULs pass.
struct ServerBytes {
  std::string bytes;
};

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ServerText> {
  PYBIND11_TYPE_CASTER(ServerText, const_name("str"));
  bool load(handle src, bool /*convert*/) {
    if (!PyUnicode_Check(src.ptr())) return false;
    if (!EncodeText(src.ptr(), &value.bytes)) throw error_already_set();
    if (value.bytes.find('\0') != std::string::npos) {
      throw value_error("embedded null character");
    }
    return true;
  }
  static handle cast(const ServerText& text, return_value_policy, handle) {
    PyObject* str = DecodeText(text.bytes.data(), text.bytes.size());
    if (str == nullptr) throw error_already_set();
    return str;
  }
};

template <>
struct type_caster<ServerBytes> {
  PYBIND11_TYPE_CASTER(ServerBytes, const_name("str | bytes"));
  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (PyUnicode_Check(obj)) {
      if (!EncodeText(obj, &value.bytes)) throw error_already_set();
      return true;
    }
    if (PyBytes_Check(obj)) {
      value.bytes.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
      return true;
    }
    if (PyByteArray_Check(obj)) {
      value.bytes.assign(PyByteArray_AS_STRING(obj),
                         static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
      return true;
    }
    return false;
  }
  static handle cast(const ServerBytes& data, return_value_policy, handle) {
    return PyBytes_FromStringAndSize(data.bytes.data(), static_cast<Py_ssize_t>(data.bytes.size()));
  }
};

}  // namespace detail
}  // namespace pybind11
