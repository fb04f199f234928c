// The server's HTTP client on the logic module's behalf (http and https
// only, redirects included): the blocking transfer of ILogicCore's
// HttpRequest, and CHttpClient, the transfers that do not block, driven by
// libcurl's multi interface on the engine's event base.
// Both have the same timeouts: kHttpConnectTimeoutMs to connect, at most
// kHttpTotalTimeoutMs for the whole transfer.
// Thread: the main thread only (the module's events are delivered on it).
#pragma once

#include <curl/curl.h>
#include <event2/util.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "interface/i_logic_http.h"

class CAddressAllow;
class ILogicContext;
class ILogicCore;
class ILogicEvent;
struct event;
struct event_base;

constexpr long kHttpConnectTimeoutMs = 500;
constexpr long kHttpTotalTimeoutMs = 1000;

// GET when `post_data` is empty, else POST. The result goes to
// OnHttpGet/OnHttpPost of `logic` with `core`; false when the transfer
// could not be made at all. With `allow`, only the addresses it passes are
// connected to (every address curl tries, no proxy in between); others
// fail the transfer.
bool PerformHttpRequest(ILogicEvent* logic, ILogicCore* core, const char* url,
                        const char* post_data, const CAddressAllow* allow = nullptr);

// Whether libcurl would take `url` as an http:// or https:// URL.
bool IsHttpUrl(const char* url);

// The transfers that run while the loop serves everyone else. A result is
// handed to the module from the loop; results of one group go in the order
// the group's requests were made, so a quick answer waits for an earlier,
// slower one of the same group.
// Ownership: one per server (the core's); Stop before the base is freed.
class CHttpClient final : public ILogicHttp {
 public:
  struct Limits {
    int max_per_group = 4;
    int max_total = 64;
  };

  // The context's module receives the results with `core`; the engine's
  // base and the context's allow list are looked up when the first transfer
  // starts (the engine is made after the core).
  CHttpClient(ILogicContext& context, ILogicCore* core, Limits limits);
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  int StartHttp(const char* url, const char* post_data, int group) override;
  int GetHttpGroup() override { return current_group_; }
  int GetHttpNumber() override { return current_number_; }
  int GetHttpMaxPerGroup() override { return limits_.max_per_group; }
  int GetHttpMaxTotal() override { return limits_.max_total; }
  int GetHttpConnectTimeoutMs() override { return static_cast<int>(kHttpConnectTimeoutMs); }
  int GetHttpTotalTimeoutMs() override { return static_cast<int>(kHttpTotalTimeoutMs); }

  // Ends every transfer without a result and frees the events.
  void Stop();
  // Requests started and not handed on yet (running or waiting their turn).
  size_t InFlight() const { return in_flight_; }

 private:
  struct Transfer;
  struct Socket;

  bool EnsureMulti();
  static int OnCurlSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket);
  static int OnCurlTimer(CURLM* multi, long timeout_ms, void* self);
  static void OnSocketEvent(evutil_socket_t fd, short events, void* socket);
  static void OnTimerEvent(evutil_socket_t fd, short events, void* self);
  void Act(curl_socket_t fd, int action);
  // Takes the finished transfers off the multi handle, then hands on every
  // result whose group's earlier ones have gone.
  void Collect();
  void Deliver();

  ILogicContext& context_;
  ILogicCore* core_;
  Limits limits_;
  event_base* base_ = nullptr;
  CURLM* multi_ = nullptr;
  event* timer_ = nullptr;
  int next_number_ = 1;
  size_t in_flight_ = 0;
  bool delivering_ = false;
  int current_group_ = -1;
  int current_number_ = -1;
  // Each group's requests in the order made; a finished one waits at its
  // place until those before it have gone.
  std::map<int, std::deque<std::unique_ptr<Transfer>>> groups_;
  // The sockets libcurl has us watch; what its cleanup does not remove goes
  // with Stop.
  std::set<Socket*> sockets_;
};
