/*
 * Converts between server bytes and Python str; the NUL-terminated form only measures its text and
 * leaves the decoding to the other.
 */
#include "logic/python/python_text.h"

#include <cstring>

PyObject* DecodeText(const char* data, size_t len) {
  // A byte that is not valid UTF-8, say 0xFF, becomes the lone surrogate U+DCFF, which EncodeText
  // turns back into 0xFF.
  return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), "surrogateescape");
}

PyObject* DecodeText(const char* text) {
  if (text == nullptr) text = "";
  return DecodeText(text, std::strlen(text));
}

bool EncodeText(PyObject* str, std::string* out) {
  // Most texts are ASCII: their bytes are the str's own storage.
  if (PyUnicode_IS_ASCII(str)) {
    out->assign(static_cast<const char*>(PyUnicode_DATA(str)),
                static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape");
  if (bytes == nullptr) return false;
  out->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}
