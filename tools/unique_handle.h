// Owning handles for C library objects (libevent, libcurl): a unique_ptr
// whose deleter is the library's own free function, so every handle is
// released exactly once, in reverse order of creation, on every path.
//   UniqueHandle<event_base, event_base_free> base(event_base_new());
// Thread: as the library object itself.
#pragma once

#include <memory>

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;
