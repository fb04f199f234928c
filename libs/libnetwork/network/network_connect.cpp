// CNetWork: outgoing connections, their half-close by the owner, and the
// socket and status of any connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"

void NetWork::NoDelay(evutil_socket_t sock) {
  if (sock == EVUTIL_INVALID_SOCKET) return;
  const int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int CNetWork::ConnectServer(const char* addr, uint32_t port, ConnectCallback on_connect,
                            CloseCallback on_close, ReadCallback on_read, void* user) {
  if (!addr || !base_) {
    LOG_ERROR("CNetWork::ConnectServer", "addr is null!");
    return -1;
  }
  // Deferred callbacks: nothing of this connection runs before we return,
  // not even an error found while connecting.
  NetWork::BufferEventPtr bev(
      bufferevent_socket_new(base_.get(), -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS));
  if (!bev) {
    LOG_ERROR("CNetWork::ConnectServer", "bufferevent_socket_new failed!");
    return -1;
  }
  std::unique_ptr<ConnectorCtx> ctx(
      AllocConnector(addr, port, NetWork::kStatusConnecting, user, on_close, on_read));
  if (!ctx) return -1;
  ctx->on_connect = on_connect;
  // Reading starts once connected (NetWork::on_event).
  NetWork::AttachBufferEvent(ctx.get(), std::move(bev));
  // A numeric address connects inside this call; a host name is looked up
  // by the loop's resolver and connects when the answer comes (see
  // NetWork::on_event), so the loop never waits for a name server. Only a
  // port outside 1..65535 is refused here; the record is kept all the same.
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
