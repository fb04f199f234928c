// Member functions as C callbacks. C libraries (libevent, libcurl, the
// network engine) call back through a plain function with a context
// pointer; Thunk<&C::m> is that function for member m of the object behind
// the pointer, so no file writes its own static_cast trampoline.
//   ContextFirst: void (*)(void* self, Args...)   (the network engine)
//   ContextLast:  void (*)(Args..., void* self)   (libevent)
// REQUIRES: the context pointer is the C* the callback was registered with.
// Thread: whichever thread the library calls back on.
#pragma once

template <auto Method>
struct Thunk;

template <class C, class R, class... Args, R (C::*Method)(Args...)>
struct Thunk<Method> {
  static R ContextFirst(void* self, Args... args) {
    return (static_cast<C*>(self)->*Method)(args...);
  }
  static R ContextLast(Args... args, void* self) {
    return (static_cast<C*>(self)->*Method)(args...);
  }
};
