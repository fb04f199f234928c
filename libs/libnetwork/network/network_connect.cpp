// CNetWork: outgoing connections, sending, half-close and close.
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <utility>

#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "base/log.h"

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
  ConnectorCtx* ctx = FindConnector("CNetWork::GetConnectorSock", conn_id);
  return ctx ? ctx->sock : EVUTIL_INVALID_SOCKET;
}

bool CNetWork::DisconnectServer(int conn_id) {
  if (!FindConnector("CNetWork::DisconnectServer", conn_id)) return false;
  return Shutdown(conn_id);
}

int CNetWork::GetConnectorStatus(int conn_id) {
  ConnectorCtx* ctx = FindConnector("CNetWork::GetConnectorStatus", conn_id);
  return ctx ? ctx->status : 0;
}

bool CNetWork::SendData(int conn_id, const void* data1, size_t len1, const void* data2, size_t len2,
                        const void* data3, size_t len3) {
  if (!data1 || !data2 || !data3 || len1 == 0 || len2 == 0 || len3 == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len1:", len1, " len2:", len2, " len3:", len3);
    return false;
  }
  const void* parts[] = {data1, data2, data3};
  const size_t lens[] = {len1, len2, len3};
  return WriteParts(conn_id, parts, lens, 3);
}

bool CNetWork::SendData(int conn_id, const void* data1, size_t len1, const void* data2,
                        size_t len2) {
  if (!data1 || !data2 || len1 == 0 || len2 == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len1:", len1, " len2:", len2);
    return false;
  }
  const void* parts[] = {data1, data2};
  const size_t lens[] = {len1, len2};
  return WriteParts(conn_id, parts, lens, 2);
}

bool CNetWork::SendData(int conn_id, const void* data, size_t len) {
  if (!data || len == 0) {
    LOG_DEBUG("CNetWork::SendData", "data error, len:", len);
    return false;
  }
  const void* parts[] = {data};
  const size_t lens[] = {len};
  return WriteParts(conn_id, parts, lens, 1);
}

// The parts are copied into one reserved extent at the end of the
// connection's output and committed together (or, inside the connection's
// read callback, appended to what it holds back), so they leave as one unit
// and in order; a temporary buffer per send would cost an allocation and a
// chain segment for every message.
bool CNetWork::WriteParts(int conn_id, const void* const* parts, const size_t* lens, int count) {
  ConnectorCtx* ctx = FindConnection("CNetWork::SendData", conn_id, false);
  if (!ctx || ctx->overflowed) return false;
  if (ctx->holding) {
    for (int i = 0; i < count; ++i) ctx->held.append(static_cast<const char*>(parts[i]), lens[i]);
    NetWork::LimitOutput(ctx);
    return true;
  }
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += lens[i];
  evbuffer* output = bufferevent_get_output(ctx->bev.get());
  evbuffer_iovec extent;
  if (evbuffer_reserve_space(output, static_cast<ev_ssize_t>(total), &extent, 1) != 1) {
    return false;
  }
  char* at = static_cast<char*>(extent.iov_base);
  for (int i = 0; i < count; ++i) {
    std::memcpy(at, parts[i], lens[i]);
    at += lens[i];
  }
  extent.iov_len = total;
  if (evbuffer_commit_space(output, &extent, 1) != 0) return false;
  NetWork::LimitOutput(ctx);
  return true;
}

bool CNetWork::Shutdown(int conn_id) {
  ConnectorCtx* ctx = FindConnection("CNetWork::Shutdown", conn_id, true);
  if (!ctx) return false;
  // While a host name is looked up there is no socket yet.
  if (ctx->sock == EVUTIL_INVALID_SOCKET && !ctx->resolving) {
    LOG_ERROR("CNetWork::Shutdown", "socket invalid!");
    return false;
  }
  // A FIN sent now would cut off what the running read callback holds or may
  // still send and what is queued in the output (it leaves only when the loop
  // next writes), and would abort a connect in progress. NetWork::on_write /
  // on_event and the end of the read callback send it once all has left.
  if (ctx->status != NetWork::kStatusConnected || ctx->holding || !ctx->held.empty() ||
      evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) != 0) {
    ctx->shutdown_pending = true;
    return true;
  }
  return shutdown(ctx->sock, SHUT_WR) == 0;
}

bool CNetWork::Close(int conn_id) {
  ConnectorCtx* ctx = FindConnection("CNetWork::Close", conn_id, true);
  if (!ctx) return false;
  LOG_DEBUG("CNetWork::Close", "force close connet! connector id:", NetWork::AsUnsigned(conn_id),
            " status:", ctx->status);
  if (ctx->drain_alive) *ctx->drain_alive = false;
  // bufferevent_free closes the socket and drops the record's callbacks, so
  // no event reaches the freed record even from inside its own callback.
  NetWork::ReleaseId(connectors_, free_connector_ids_, conn_id);
  TrimAfterClose();
  return true;
}
