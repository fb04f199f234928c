// The HTTP port's connections, from accept to close: how many are open, the
// limit on them (the one past it is answered 503 and closed at once), and
// the time a request head has to arrive whole, so a client that sends a
// byte now and then cannot hold a connection. libevent 2.1's HTTP server
// tells of neither a new connection nor its close: each is adopted right
// after its accept, through the bufferevent made for it here, and given a
// close callback.
// Ownership: owned by the HTTP front; it owns one record per open
// connection, not the connections (the HTTP server does).
// Thread: the main thread only.
#pragma once

#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tools/unique_handle.h"

struct bufferevent;
struct ssl_ctx_st;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

// Told when a connection goes, with the id of the stream it carried (0:
// none), before the HTTP server frees it.
class IHttpConnectionEvents {
 public:
  virtual void OnConnectionClosed(evhttp_connection* connection, uint64_t stream_id) = 0;

 protected:
  ~IHttpConnectionEvents() = default;
};

class CHttpConnections {
 public:
  CHttpConnections(size_t max_open, IHttpConnectionEvents* events);
  ~CHttpConnections();
  CHttpConnections(const CHttpConnections&) = delete;
  CHttpConnections& operator=(const CHttpConnections&) = delete;

  // Adopts the connections `http` accepts on `base` from now on; with
  // `tls` (not owned) each speaks TLS from its first byte.
  bool Start(event_base* base, evhttp* http, int timeout_s, ssl_ctx_st* tls = nullptr);
  // Forgets every connection without closing it.
  // REQUIRES: after the HTTP server is freed (which closes them).
  void Stop();

  // A request was read: its connection's head deadline is off until the
  // reply has left.
  void OnRequest(evhttp_request* request);
  // The connection carries stream `id` from now on: it has no deadline, and
  // its close is reported with the id.
  void SetStream(evhttp_connection* connection, uint64_t id);

  // Whether the connection was adopted (its close will be reported).
  bool Tracks(evhttp_connection* connection) const { return conns_.count(connection) != 0; }
  size_t open() const { return conns_.size(); }
  uint64_t refused() const { return refused_; }

 private:
  struct Conn {
    CHttpConnections* owner = nullptr;
    evhttp_connection* connection = nullptr;
    UniqueHandle<event, event_free> deadline;
    uint64_t stream_id = 0;
  };

  static bufferevent* OnNewConnection(event_base* base, void* self);
  static void OnAdopt(evutil_socket_t, short, void* self);
  static void OnClose(evhttp_connection* connection, void* self);
  static void OnDeadline(evutil_socket_t, short, void* conn);
  static void OnComplete(evhttp_request* request, void* conn);
  void Adopt(bufferevent* bev);
  void Track(evhttp_connection* connection);
  void Refuse(evhttp_connection* connection);
  void Arm(Conn* conn);
  void NoteFailedHandshake(evhttp_connection* connection);

  const size_t max_open_;
  IHttpConnectionEvents* const events_;
  event_base* base_ = nullptr;
  ssl_ctx_st* tls_ = nullptr;
  timeval timeout_{10, 0};
  std::unordered_map<evhttp_connection*, std::unique_ptr<Conn>> conns_;
  // Made for connections just accepted, each held (a reference) until the
  // loop's next turn adopts it.
  std::vector<bufferevent*> newcomers_;
  UniqueHandle<event, event_free> adopt_event_;
  uint64_t refused_ = 0;
};
