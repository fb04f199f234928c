// The server's HTTP requests that do not block: a module starts a transfer
// and hears its result later as ILogicEvent::OnHttpGet or OnHttpPost, from
// the server's loop, while other clients are served.
// Optional, as ILogicInfo: a module asks for it with QueryLogicHttp and must
// cope with nullptr (a server built before it existed), falling back on the
// blocking ILogicCore::HttpRequest. ILogicCore and ILogicEvent are unchanged.
// Part of the logic-module ABI: plain types only; new methods are only ever
// appended.
// Thread: the server's main thread only, from inside a server call.
#pragma once

#include <dlfcn.h>

#include <cstring>

class ILogicCore;

class ILogicHttp {
 public:
  // StartHttp's refusals.
  static constexpr int kBadUrl = -1;  // not an http:// or https:// URL
  static constexpr int kBusy = -2;    // too many transfers in flight
  static constexpr int kFailed = -3;  // the transfer could not be set up

  // Starts one request (GET, or POST when `post_data` is not empty) and
  // returns its number (1 and up) at once, or one of the refusals above, in
  // which case no event follows. The result never arrives inside this call.
  // Results of one `group` (for example a client's id) arrive in the order
  // their requests were started; groups do not wait for each other.
  virtual int StartHttp(const char* url, const char* post_data, int group) = 0;
  // Inside OnHttpGet/OnHttpPost of a request started here: its group and its
  // number; -1 elsewhere (and for the blocking HttpRequest).
  virtual int GetHttpGroup() = 0;
  virtual int GetHttpNumber() = 0;
  // The limits the server applies: transfers in flight per group and in
  // all, and the connect and total timeouts in milliseconds (the blocking
  // HttpRequest has the same timeouts).
  virtual int GetHttpMaxPerGroup() = 0;
  virtual int GetHttpMaxTotal() = 0;
  virtual int GetHttpConnectTimeoutMs() = 0;
  virtual int GetHttpTotalTimeoutMs() = 0;

 protected:
  // The server owns it; a module never deletes it.
  ~ILogicHttp() = default;
};

// Exported by the server executable: the HTTP client of the server that
// passed `core` to the module, or nullptr for a core it does not know.
extern "C" ILogicHttp* GetLogicHttp(ILogicCore* core);
typedef ILogicHttp* (*GetLogicHttpFunc)(ILogicCore* core);

// The server's HTTP client for `core`, or nullptr when the process that
// loaded the module does not export GetLogicHttp.
inline ILogicHttp* QueryLogicHttp(ILogicCore* core) {
  void* symbol = dlsym(RTLD_DEFAULT, "GetLogicHttp");
  if (symbol == nullptr) return nullptr;
  // Copied, not cast: ISO C++ has no cast from an object pointer to a
  // function pointer, and modules may build with -pedantic.
  GetLogicHttpFunc query;
  std::memcpy(&query, &symbol, sizeof(query));
  return query(core);
}
