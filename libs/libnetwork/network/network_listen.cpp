// CNetWork: listeners, and accepted sockets taken into service
// (NetWork::on_accept), or turned away when the process is out of
// descriptors.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_addr.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"
#include "tools/unique_handle.h"

namespace {

using AddrInfoPtr = UniqueHandle<addrinfo, freeaddrinfo>;

// The port `sock` is bound to, in host order; 0 when it cannot be read.
uint32_t BoundPort(evutil_socket_t sock) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  }
  return 0;
}

// How long a listener rests after accept() failed (out of descriptors, for
// one). libevent would try again on every pass of the loop, warning each
// time, while the pending connections can be taken no sooner.
constexpr timeval kAcceptPause = {0, 100000};

// Connections a listener takes in before it lets the other events of the
// pass run: libevent accepts until the backlog is empty, so in a connection
// storm the closes and requests of the clients already in would wait (and
// their records pile up) until the storm ends.
constexpr int kAcceptTurn = 64;

// The most waiting connections one accept failure turns away.
constexpr int kMaxTurnedAway = 1024;

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Out of descriptors: the spare makes room to accept the waiting connections,
// each closed at once, and is then taken again.
void TurnAwayWaiting(ListenerCtx* ctx) {
  if (ctx->spare < 0) return;
  close(ctx->spare);
  ctx->spare = -1;
  for (int i = 0; i < kMaxTurnedAway; ++i) {
    const int sock = accept4(ctx->sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) break;
    close(sock);
  }
  ctx->spare = OpenSpare();
}

void ResumeListener(evutil_socket_t, short, void* arg) {
  ListenerCtx* ctx = static_cast<ListenerCtx*>(arg);
  // Another descriptor may have taken the spare's place the last time.
  if (ctx->spare < 0) ctx->spare = OpenSpare();
  ctx->accepted_in_turn = 0;
  evconnlistener_enable(ctx->listener.get());
}

// accept() failed with an error libevent does not retry by itself.
void OnAcceptError(evconnlistener* listener, void* arg) {
  const int error = EVUTIL_SOCKET_ERROR();
  ListenerCtx* ctx = static_cast<ListenerCtx*>(arg);
  if (error == EMFILE || error == ENFILE) TurnAwayWaiting(ctx);
  if (!ctx->resume) {
    ctx->resume.reset(evtimer_new(evconnlistener_get_base(listener), &ResumeListener, ctx));
  }
  const bool paused = ctx->resume && evtimer_add(ctx->resume.get(), &kAcceptPause) == 0;
  if (paused) evconnlistener_disable(listener);
  LOG_WARN("NetWork::on_accept", "accept failed: ", evutil_socket_error_to_string(error),
           paused ? ", paused 100 ms" : "", " listener address ", ctx->addr, ":", ctx->port);
}

}  // namespace

ListenerCtx::~ListenerCtx() {
  if (spare >= 0) close(spare);
}

int CNetWork::StartServer(const char* addr, uint32_t port, AcceptCallback on_accept,
                          CloseCallback on_close, ReadCallback on_read, void* user) {
  if (!addr) {
    LOG_ERROR("CNetWork::StartServer", "addr is null!");
    return -1;
  }
  if (!base_) {
    LOG_ERROR("CNetWork::StartServer", "event base is null! addr ", addr, ":", port);
    return -1;
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(addr, std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    LOG_ERROR("CNetWork::StartServer", "failed to get addr info of ", addr, ":", port);
    return -1;
  }
  AddrInfoPtr results(found);
  if (found->ai_family == AF_INET) {
    LOG_DEBUG("CNetWork::StartServer", "listen with ipv4");
  } else if (found->ai_family == AF_INET6) {
    LOG_DEBUG("CNetWork::StartServer", "listen with ipv6");
  } else {
    LOG_ERROR("CNetWork::StartServer", "remote address type unknown!");
    return -1;
  }
  std::unique_ptr<ListenerCtx> ctx(AllocListener());
  if (!ctx) {
    LOG_ERROR("CNetWork::StartServer", "alloc listener memory failed! addr ", addr, ":", port);
    return -1;
  }
  NetWork::FillHead(ctx.get(), addr, port, user, this, on_close, on_read);
  ctx->on_accept = on_accept;
  ctx->listener.reset(evconnlistener_new_bind(base_.get(), &NetWork::on_accept, ctx.get(),
                                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, SOMAXCONN,
                                              found->ai_addr, static_cast<int>(found->ai_addrlen)));
  if (!ctx->listener) {
    LOG_ERROR("CNetWork::StartServer", "could not create a listener! addr ", addr, ":", port);
    return -1;
  }
  evconnlistener_set_error_cb(ctx->listener.get(), &OnAcceptError);
  ctx->resume.reset(evtimer_new(base_.get(), &ResumeListener, ctx.get()));
  ctx->spare = OpenSpare();
  ctx->sock = evconnlistener_get_fd(ctx->listener.get());
  if (port == 0) ctx->port = BoundPort(ctx->sock);
  return NetWork::TakeId(listeners_, free_listener_ids_, ctx.release());
}

evutil_socket_t CNetWork::GetServerSock(int listener_id) {
  ListenerCtx* ctx = NetWork::FindRecord(listeners_, listener_id, "CNetWork::GetServerSock",
                                         NetWork::kListenerLookup);
  return ctx ? ctx->sock : -1;
}

int CNetWork::GetServerPort(int listener_id) {
  ListenerCtx* ctx = NetWork::FindRecord(listeners_, listener_id, "CNetWork::GetServerPort",
                                         NetWork::kListenerLookup);
  return ctx ? static_cast<int>(ctx->port) : -1;
}

bool CNetWork::StopServer(int listener_id) {
  if (!NetWork::FindRecord(listeners_, listener_id, "CNetWork::StopServer",
                           NetWork::kListenerLookup)) {
    return false;
  }
  // The listener closes its socket as it is freed (close-on-free), once.
  NetWork::ReleaseId(listeners_, free_listener_ids_, listener_id);
  return true;
}

bool CNetWork::SetListenerTls(int listener_id, SSL_CTX* tls, int handshake_timeout_ms) {
  ListenerCtx* ctx = NetWork::FindRecord(listeners_, listener_id, "CNetWork::SetListenerTls",
                                         NetWork::kListenerLookup);
  if (!ctx || !tls || handshake_timeout_ms < 1 || SSL_CTX_up_ref(tls) != 1) return false;
  ctx->tls.reset(tls);
  ctx->handshake_timeout.tv_sec = handshake_timeout_ms / 1000;
  ctx->handshake_timeout.tv_usec = (handshake_timeout_ms % 1000) * 1000;
  return true;
}

int CNetWork::OnAccept(ListenerCtx* listener, evutil_socket_t sock, const char* peer,
                       uint32_t peer_port) {
  std::unique_ptr<ConnectorCtx> ctx(AllocConnector(peer, peer_port, NetWork::kStatusConnected,
                                                   listener->user, listener->on_close,
                                                   listener->on_read));
  if (!ctx) {
    LOG_ERROR("CNetWork::OnAccept", "alloc connector memory failed ! listener address ",
              listener->addr, ":", listener->port);
    return 0;
  }
  ctx->accepted = true;
  ctx->sock = sock;
  // A reply is written at once: with Nagle a small write that follows an
  // unacknowledged one waits for the client's delayed ACK (tens of ms).
  NetWork::NoDelay(sock);
  if (listener->tls) return AcceptTls(listener, std::move(ctx));
  NetWork::BufferEventPtr bev(bufferevent_socket_new(base_.get(), sock, BEV_OPT_CLOSE_ON_FREE));
  if (!bev) {
    LOG_ERROR("CNetWork::OnAccept", "error constructing bufferevent! listener address",
              listener->addr, ":", listener->port, " ,remote address", peer, ":", peer_port);
    return 0;
  }
  NetWork::AttachBufferEvent(ctx.get(), std::move(bev));
  if (!NetWork::StartReading(ctx.get())) {
    LOG_ERROR("CNetWork::OnAccept", "error constructing read event! listener address",
              listener->addr, ":", listener->port, " ,remote address", peer, ":", peer_port);
    // The caller closes the socket; the bufferevent must not close it too.
    bufferevent_setfd(ctx->bev.get(), EVUTIL_INVALID_SOCKET);
    return 0;
  }
  const int id = NetWork::TakeId(connectors_, free_connector_ids_, ctx.release());
  YieldAfterTurn(listener);
  // The callback may stop the listener or close the new connection: nothing
  // of either record is read after it.
  if (listener->on_accept) {
    listener->on_accept(listener->user, listener->id, id, peer, peer_port);
  }
  return id;
}

void CNetWork::YieldAfterTurn(ListenerCtx* listener) {
  // Disabled, the listener stops accepting when this returns; the resume
  // event, made active, enables it again after the pass's other events.
  if (++listener->accepted_in_turn >= kAcceptTurn && listener->resume &&
      evconnlistener_disable(listener->listener.get()) == 0) {
    event_active(listener->resume.get(), EV_TIMEOUT, 0);
  }
}

// The handshake runs in the bufferevent; NetWork::on_event announces the
// connection when it has succeeded, or frees it quietly when it failed.
int CNetWork::AcceptTls(ListenerCtx* listener, std::unique_ptr<ConnectorCtx> ctx) {
  SSL* ssl = SSL_new(listener->tls.get());
  bufferevent* raw =
      ssl ? bufferevent_openssl_socket_new(base_.get(), ctx->sock, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                           BEV_OPT_CLOSE_ON_FREE)
          : nullptr;
  if (!raw) {
    if (ssl) SSL_free(ssl);
    LOG_ERROR("CNetWork::OnAccept", "error constructing TLS bufferevent! listener address",
              listener->addr, ":", listener->port, " ,remote address", ctx->addr, ":", ctx->port);
    return 0;
  }
  // A peer that closes without TLS's close_notify has closed all the same.
  bufferevent_openssl_set_allow_dirty_shutdown(raw, 1);
  ctx->tls = true;
  ctx->status = NetWork::kStatusConnecting;
  ctx->on_accept = listener->on_accept;
  ctx->listener_id = listener->id;
  NetWork::AttachBufferEvent(ctx.get(), NetWork::BufferEventPtr(raw));
  // From the accept on, however the bytes trickle in.
  ctx->handshake_deadline.reset(
      event_new(base_.get(), -1, 0, &CNetWork::OnHandshakeDeadline, ctx.get()));
  if (!ctx->handshake_deadline ||
      event_add(ctx->handshake_deadline.get(), &listener->handshake_timeout) != 0) {
    LOG_ERROR("CNetWork::OnAccept", "error starting the TLS handshake deadline! listener address",
              listener->addr, ":", listener->port, " ,remote address", ctx->addr, ":", ctx->port);
    bufferevent_setfd(raw, EVUTIL_INVALID_SOCKET);
    return 0;
  }
  if (!NetWork::StartReading(ctx.get())) {
    LOG_ERROR("CNetWork::OnAccept", "error starting TLS reads! listener address", listener->addr,
              ":", listener->port, " ,remote address", ctx->addr, ":", ctx->port);
    // The caller closes the socket.
    bufferevent_setfd(raw, EVUTIL_INVALID_SOCKET);
    return 0;
  }
  const int id = NetWork::TakeId(connectors_, free_connector_ids_, ctx.release());
  YieldAfterTurn(listener);
  return id;
}

void CNetWork::OnHandshakeDeadline(evutil_socket_t, short, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx || !ctx->engine) return;
  LOG_DEBUG("CNetWork::OnHandshakeDeadline", "TLS handshake timed out, closing: addr ", ctx->addr,
            ":", ctx->port);
  // Freeing the record frees this event too, which has already fired.
  ctx->engine->Release(ctx->id);
}

void NetWork::on_accept(evconnlistener* listener, evutil_socket_t sock, sockaddr* addr, int,
                        void* arg) {
  char peer[kTextSize];
  uint32_t peer_port = 0;
  const AddrResult peer_result = AddrText(addr, peer, &peer_port);
  if (peer_result == AddrResult::kUnknownFamily) {
    LOG_ERROR("NetWork::on_accept", "remote address type unknown!");
    evutil_closesocket(sock);
    return;
  }
  if (peer_result == AddrResult::kUnprintable) {
    LOG_ERROR("NetWork::on_accept", "remote address error!");
  }
  ListenerCtx* ctx = static_cast<ListenerCtx*>(arg);
  if (!ctx) {
    char local[kTextSize];
    uint32_t local_port = 0;
    LocalText(evconnlistener_get_fd(listener), local, &local_port);
    LOG_ERROR("NetWork::on_accept", "ctx is null! listener address", local, ":", local_port,
              " ,remote address", peer, ":", peer_port);
    evutil_closesocket(sock);
    return;
  }
  // The accept callback may stop this listener, freeing its record.
  char listen_addr[kTextSize];
  memcpy(listen_addr, ctx->addr, kTextSize);
  const uint32_t listen_port = ctx->port;
  const int id = ctx->engine ? ctx->engine->OnAccept(ctx, sock, peer, peer_port) : 0;
  if (id != 0) {
    LOG_DEBUG("NetWork::on_accept", "accept new connect ", peer, ":", peer_port,
              ", listener address", listen_addr, ":", listen_port);
  } else {
    LOG_ERROR("NetWork::on_accept", "on accept failed! listener address ", listen_addr, ":",
              listen_port, " ,remote address", peer, ":", peer_port);
    evutil_closesocket(sock);
  }
}
