#include "server/front/http/http_connections.h"

#include <errno.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/http.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log.h"
#include "server/front/http/http_limits.h"

namespace {

// Written straight to the socket: the connection is closed before it could
// read a request for evhttp to answer.
constexpr char kTooMany[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections\n";

// What a refused client may have sent already is read first, so the close
// is a plain end and not a reset that could lose the answer.
constexpr int kDrainReads = 4;

}  // namespace

CHttpConnections::CHttpConnections(size_t max_open, IHttpConnectionEvents* events)
    : max_open_(max_open), events_(events) {}

CHttpConnections::~CHttpConnections() { Stop(); }

bool CHttpConnections::Start(event_base* base, evhttp* http, int timeout_s, ssl_ctx_st* tls) {
  base_ = base;
  tls_ = tls;
  timeout_ = timeval{timeout_s, 0};
  adopt_event_.reset(event_new(base, -1, 0, &CHttpConnections::OnAdopt, this));
  if (adopt_event_ == nullptr) return false;
  evhttp_set_bevcb(http, &CHttpConnections::OnNewConnection, this);
  return true;
}

void CHttpConnections::Stop() {
  adopt_event_.reset();
  for (bufferevent* bev : newcomers_) bufferevent_decref(bev);
  newcomers_.clear();
  conns_.clear();
}

// Called by evhttp for each accepted socket before it builds the connection
// on the bufferevent: the connection exists only once this returns, so it is
// adopted at the loop's next turn, which comes before any of its bytes are
// read.
bufferevent* CHttpConnections::OnNewConnection(event_base* base, void* self) {
  auto* connections = static_cast<CHttpConnections*>(self);
  bufferevent* bev = nullptr;
  if (connections->tls_ != nullptr) {
    // The socket comes later (evhttp sets it); the handshake starts with
    // the client's first bytes, within the head's deadline.
    SSL* ssl = SSL_new(connections->tls_);
    if (ssl == nullptr) return nullptr;
    bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                         BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
      SSL_free(ssl);
      return nullptr;
    }
    // A client that closes without TLS's close message has still ended its
    // request.
    bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
  } else {
    bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) return nullptr;
  bufferevent_setwatermark(bev, EV_READ, 0, http_limits::kInputBytes);
  if (connections->adopt_event_ == nullptr) return bev;
  bufferevent_incref(bev);
  connections->newcomers_.push_back(bev);
  event_active(connections->adopt_event_.get(), EV_TIMEOUT, 1);
  return bev;
}

void CHttpConnections::OnAdopt(evutil_socket_t, short, void* self) {
  auto* connections = static_cast<CHttpConnections*>(self);
  std::vector<bufferevent*> newcomers;
  newcomers.swap(connections->newcomers_);
  for (bufferevent* bev : newcomers) {
    connections->Adopt(bev);
    bufferevent_decref(bev);
  }
}

void CHttpConnections::Adopt(bufferevent* bev) {
  // evhttp gave the bufferevent its callbacks with the connection as their
  // argument; a connection it could not set up freed it, leaving none.
  bufferevent_data_cb read_cb = nullptr;
  void* arg = nullptr;
  bufferevent_getcb(bev, &read_cb, nullptr, nullptr, &arg);
  if (read_cb == nullptr || arg == nullptr) return;
  auto* connection = static_cast<evhttp_connection*>(arg);
  if (conns_.size() >= max_open_) {
    Refuse(connection);
  } else {
    Track(connection);
  }
}

void CHttpConnections::Track(evhttp_connection* connection) {
  std::unique_ptr<Conn>& conn = conns_[connection];
  conn.reset(new Conn());
  conn->owner = this;
  conn->connection = connection;
  conn->deadline.reset(evtimer_new(base_, &CHttpConnections::OnDeadline, conn.get()));
  evhttp_connection_set_closecb(connection, &CHttpConnections::OnClose, this);
  Arm(conn.get());
}

void CHttpConnections::Refuse(evhttp_connection* connection) {
  ++refused_;
  const evutil_socket_t fd = bufferevent_getfd(evhttp_connection_get_bufferevent(connection));
  // A TLS client could not read a plain answer: it is only closed.
  if (fd >= 0 && tls_ == nullptr) {
    char scrap[4096];
    for (int i = 0; i < kDrainReads && recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT) > 0; ++i) {
    }
    // A fresh socket's send buffer takes the answer whole.
    (void)!send(fd, kTooMany, sizeof(kTooMany) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  evhttp_connection_free(connection);
}

void CHttpConnections::Arm(Conn* conn) {
  if (conn->deadline != nullptr) evtimer_add(conn->deadline.get(), &timeout_);
}

void CHttpConnections::OnRequest(evhttp_request* request) {
  const auto found = conns_.find(evhttp_request_get_connection(request));
  if (found == conns_.end()) return;
  Conn* conn = found->second.get();
  if (conn->deadline != nullptr) evtimer_del(conn->deadline.get());
  // Once the reply has left, the next request's head has its time again.
  evhttp_request_set_on_complete_cb(request, &CHttpConnections::OnComplete, conn);
}

void CHttpConnections::SetStream(evhttp_connection* connection, uint64_t id) {
  const auto found = conns_.find(connection);
  if (found == conns_.end()) return;
  found->second->stream_id = id;
  if (found->second->deadline != nullptr) evtimer_del(found->second->deadline.get());
}

void CHttpConnections::OnComplete(evhttp_request*, void* arg) {
  Conn* conn = static_cast<Conn*>(arg);
  conn->owner->Arm(conn);
}

void CHttpConnections::OnDeadline(evutil_socket_t, short, void* arg) {
  Conn* conn = static_cast<Conn*>(arg);
  // The close callback frees the record, this event with it.
  evhttp_connection_free(conn->connection);
}

void CHttpConnections::OnClose(evhttp_connection* connection, void* self) {
  auto* connections = static_cast<CHttpConnections*>(self);
  const auto found = connections->conns_.find(connection);
  if (found == connections->conns_.end()) return;
  if (connections->tls_ != nullptr) connections->NoteFailedHandshake(connection);
  const uint64_t stream_id = found->second->stream_id;
  connections->conns_.erase(found);
  if (connections->events_ != nullptr)
    connections->events_->OnConnectionClosed(connection, stream_id);
}

// A client that spoke plain HTTP, or would not trust the certificate, or
// showed none where one is required: one DEBUG line, then it is closed like
// any other.
void CHttpConnections::NoteFailedHandshake(evhttp_connection* connection) {
  bufferevent* bev = evhttp_connection_get_bufferevent(connection);
  SSL* ssl = bev != nullptr ? bufferevent_openssl_get_ssl(bev) : nullptr;
  if (ssl == nullptr || SSL_is_init_finished(ssl)) return;
  const unsigned long error = bufferevent_get_openssl_error(bev);
  char text[256] = "closed before it was done";
  if (error != 0) ERR_error_string_n(error, text, sizeof(text));
  char* host = nullptr;
  uint16_t port = 0;
  evhttp_connection_get_peer(connection, &host, &port);
  LOG_DEBUG("CHttpConnections::OnClose", "tls handshake with ", host != nullptr ? host : "?", ":",
            port, " failed: ", text);
}
