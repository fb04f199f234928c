// The HTTP port: health and readiness, Prometheus metrics, the JSON API over
// the lines and their objects, the event stream of every change, and the
// dashboard's files from web/ beside the executable. libevent's own HTTP
// server on the engine's event base; read-only: it changes nothing in the
// workshop. Without [http] port it opens nothing.
// Ownership: owned by CWorkshop; owns the HTTP server, its connections'
// records and the streams.
// Thread: the main thread only.
#pragma once

#include <event2/http.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "server/front/front.h"
#include "server/front/http/http_connections.h"
#include "server/front/http/http_json.h"
#include "server/front/http/http_security.h"
#include "tools/unique_handle.h"

class CEventStreams;

class CHttpFront final : public IFront, public IHttpConnectionEvents {
 public:
  CHttpFront();
  ~CHttpFront() override;
  CHttpFront(const CHttpFront&) = delete;
  CHttpFront& operator=(const CHttpFront&) = delete;

  // Listens on [http] addr and port; nothing without a port. False, after
  // an ERROR line, when the port cannot be opened.
  bool Start(const FrontContext& context) override;
  void Stop() override;

  // The port in use; 0 when none.
  int port() const { return port_; }

  // IHttpConnectionEvents.
  void OnConnectionClosed(evhttp_connection* connection, uint64_t stream_id) override;

 private:
  using Params = std::map<std::string, std::string>;

  bool Listen(const std::string& addr, int port);
  static void WarnOfDescriptors(int max_connections);
  static void OnRequest(evhttp_request* request, void* self);
  static void OnTimer(void* self, int timer_id, float elapsed);
  static void OnAcceptError(evconnlistener* listener, void* self);
  static void OnResume(evutil_socket_t, short, void* self);
  void Dispatch(evhttp_request* request);
  // Whether the request may go on; answers it (401, 403) when not.
  bool Admit(evhttp_request* request, const char* path, const char* query);
  void Route(evhttp_request* request, const std::string& path, const char* query);

  // The handlers (http_api.cpp).
  HttpFigures Gather();
  void ServeHealth(evhttp_request* request);
  void ServeMetrics(evhttp_request* request);
  void ServeState(evhttp_request* request);
  void ServeLines(evhttp_request* request);
  void ServeObjects(evhttp_request* request, const Params& params);
  void ServeObject(evhttp_request* request, const std::string& encoded_name, const Params& params);
  void ServeEvents(evhttp_request* request);
  void ServeFile(evhttp_request* request, const std::string& name);

  FrontContext context_;
  CHttpSecurity security_;
  UniqueHandle<evhttp, evhttp_free> http_;
  std::unique_ptr<CHttpConnections> connections_;
  std::unique_ptr<CEventStreams> streams_;
  evconnlistener* listener_ = nullptr;  // the HTTP server's
  UniqueHandle<event, event_free> resume_;
  int timer_id_ = -1;
  int port_ = 0;
  uint64_t requests_ = 0;
};
