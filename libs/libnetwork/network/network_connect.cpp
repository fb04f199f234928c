// CNetWork: outgoing connections, their half-close by the owner, and the
// socket and status of any connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"
#include "tls/tls_context.h"

void NetWork::NoDelay(evutil_socket_t sock) {
  if (sock == EVUTIL_INVALID_SOCKET) return;
  const int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int CNetWork::ConnectServer(const char* addr, uint32_t port, ConnectCallback on_connect,
                            CloseCallback on_close, ReadCallback on_read, void* user) {
  return ConnectServerTls(nullptr, addr, port, on_connect, on_close, on_read, user);
}

int CNetWork::ConnectServerTls(SSL_CTX* tls, const char* addr, uint32_t port,
                               ConnectCallback on_connect, CloseCallback on_close,
                               ReadCallback on_read, void* user) {
  if (!addr || !base_) {
    LOG_ERROR("CNetWork::ConnectServer", "addr is null!");
    return -1;
  }
  // Deferred callbacks: nothing of this connection runs before we return,
  // not even an error found while connecting.
  const int options = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;
  NetWork::BufferEventPtr bev;
  if (tls) {
    SSL* ssl = SSL_new(tls);
    if (ssl && !tls::VerifyPeerName(ssl, addr)) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ssl) {
      bev.reset(bufferevent_openssl_socket_new(base_.get(), -1, ssl, BUFFEREVENT_SSL_CONNECTING,
                                               options));
      if (!bev) SSL_free(ssl);
    }
    if (bev) bufferevent_openssl_set_allow_dirty_shutdown(bev.get(), 1);
  } else {
    bev.reset(bufferevent_socket_new(base_.get(), -1, options));
  }
  if (!bev) {
    LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_new failed!");
    return -1;
  }
  std::unique_ptr<ConnectorCtx> ctx(
      AllocConnector(addr, port, NetWork::kStatusConnecting, user, on_close, on_read));
  if (!ctx) return -1;
  ctx->on_connect = on_connect;
  ctx->tls = tls != nullptr;
  // Reading starts once connected (NetWork::on_event).
  NetWork::AttachBufferEvent(ctx.get(), std::move(bev));
  // A numeric address connects inside this call; a host name is looked up
  // by the loop's resolver and connects when the answer comes (see
  // NetWork::on_event), so the loop never waits for a name server. Only a
  // port outside 1..65535 is refused here; the record is kept all the same.
  if (connect_filter_) {
    if (!StartFilteredConnect(ctx.get())) return -1;
    return NetWork::TakeId(connectors_, free_connector_ids_, ctx.release());
  }
  const bool started = bufferevent_socket_connect_hostname(ctx->bev.get(), Resolver(), AF_UNSPEC,
                                                           addr, static_cast<int>(port)) == 0;
  if (!started) LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_connect");
  ctx->sock = bufferevent_getfd(ctx->bev.get());
  ctx->resolving = started && ctx->sock == EVUTIL_INVALID_SOCKET;
  NetWork::NoDelay(ctx->sock);
  return NetWork::TakeId(connectors_, free_connector_ids_, ctx.release());
}

evutil_socket_t CNetWork::GetConnectorSock(int conn_id) {
  ConnectorCtx* ctx = NetWork::FindRecord(connectors_, conn_id, "CNetWork::GetConnectorSock",
                                          NetWork::kConnectorLookup);
  return ctx ? ctx->sock : EVUTIL_INVALID_SOCKET;
}

bool CNetWork::DisconnectServer(int conn_id) {
  if (!NetWork::FindRecord(connectors_, conn_id, "CNetWork::DisconnectServer",
                           NetWork::kConnectorLookup)) {
    return false;
  }
  return Shutdown(conn_id);
}

int CNetWork::GetConnectorStatus(int conn_id) {
  ConnectorCtx* ctx = NetWork::FindRecord(connectors_, conn_id, "CNetWork::GetConnectorStatus",
                                          NetWork::kConnectorLookup);
  return ctx ? ctx->status : 0;
}

ConnectorCtx::~ConnectorCtx() {
  if (lookup == nullptr) return;
  lookup->ctx = nullptr;
  // The answer then comes as cancelled and frees `lookup`.
  if (lookup->request != nullptr) evdns_getaddrinfo_cancel(lookup->request);
}

namespace {

std::string NumericText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      addr->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  evutil_inet_ntop(addr->sa_family, bytes, text, sizeof(text));
  return text;
}

}  // namespace

bool CNetWork::StartFilteredConnect(ConnectorCtx* ctx) {
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_NUMERICHOST | EVUTIL_AI_NUMERICSERV;
  evutil_addrinfo* found = nullptr;
  const std::string port = std::to_string(ctx->port);
  if (evutil_getaddrinfo(ctx->addr, port.c_str(), &hints, &found) == 0 && found != nullptr) {
    const bool allowed = connect_filter_(found->ai_addr);
    const bool started =
        allowed && bufferevent_socket_connect(ctx->bev.get(), found->ai_addr,
                                              static_cast<int>(found->ai_addrlen)) == 0;
    evutil_freeaddrinfo(found);
    if (!allowed) {
      LOG_WARN("CNetWork::ConnectServer", "address not allowed: ", ctx->addr, ":", ctx->port);
      return false;
    }
    if (!started) LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_connect");
    ctx->sock = bufferevent_getfd(ctx->bev.get());
    NetWork::NoDelay(ctx->sock);
    return true;
  }
  // A host name: looked up from the loop, so that even an answer at once
  // reaches the owner after it has its id.
  ctx->resolving = true;
  ctx->lookup_start.reset(evtimer_new(base_.get(), &CNetWork::StartLookup, ctx));
  if (!ctx->lookup_start) return false;
  event_active(ctx->lookup_start.get(), EV_TIMEOUT, 0);
  return true;
}

void CNetWork::StartLookup(evutil_socket_t, short, void* arg) {
  auto* ctx = static_cast<ConnectorCtx*>(arg);
  evdns_base* dns = ctx->engine->Resolver();
  if (dns == nullptr) {
    const std::string addr = ctx->addr;
    NetWork::CloseAndTell(ctx, addr.c_str(), true);
    return;
  }
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  auto* lookup = new NetWork::PendingLookup{ctx, nullptr};
  ctx->lookup = lookup;
  const std::string port = std::to_string(ctx->port);
  // An answer at once (the hosts file, a failure) has run OnLookup, which
  // may have freed the record, before this returns null.
  evdns_getaddrinfo_request* request =
      evdns_getaddrinfo(dns, ctx->addr, port.c_str(), &hints, &CNetWork::OnLookup, lookup);
  if (request != nullptr) lookup->request = request;
}

void CNetWork::OnLookup(int result, evutil_addrinfo* found, void* arg) {
  auto* lookup = static_cast<NetWork::PendingLookup*>(arg);
  ConnectorCtx* ctx = lookup->ctx;
  delete lookup;
  if (ctx == nullptr) {
    if (found != nullptr) evutil_freeaddrinfo(found);
    return;
  }
  ctx->lookup = nullptr;
  const std::string name = ctx->addr;
  bool allowed = result == 0 && found != nullptr;
  if (!allowed) {
    LOG_DEBUG("NetWork::on_event", "connect failed! ", evutil_gai_strerror(result));
  }
  // Every answer must pass: a name that also points elsewhere is refused.
  for (evutil_addrinfo* each = found; allowed && each != nullptr; each = each->ai_next) {
    if (!ctx->engine->connect_filter_(each->ai_addr)) {
      LOG_WARN("CNetWork::ConnectServer", "address not allowed: ", name, " is ",
               NumericText(each->ai_addr), ":", ctx->port);
      allowed = false;
    }
  }
  const bool started =
      allowed && bufferevent_socket_connect(ctx->bev.get(), found->ai_addr,
                                            static_cast<int>(found->ai_addrlen)) == 0;
  if (found != nullptr) evutil_freeaddrinfo(found);
  if (!started) {
    NetWork::CloseAndTell(ctx, name.c_str(), true);
    return;
  }
  ctx->sock = bufferevent_getfd(ctx->bev.get());
  NetWork::NoDelay(ctx->sock);
}
