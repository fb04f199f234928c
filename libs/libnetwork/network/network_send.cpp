// CNetWork: sending and closing. The parts of a send leave as one unit; what
// the read callback sends is held and flushed when it returns; output a
// client never reads closes it; a half-close waits for the output to drain;
// a close frees the record at once, and an end the peer caused tells the
// owner afterwards.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"

namespace {

// Held replies up to this size keep their buffer for the next callback.
constexpr size_t kHeldKeep = 64 * 1024;

// The deferred close of a connection over the output limit.
void CloseOverflowed(evutil_socket_t, short, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  char addr[NetWork::kTextSize];
  memcpy(addr, ctx->addr, NetWork::kTextSize);
  NetWork::CloseAndTell(ctx, addr, false);
}

// For an accepted connection whose unread output (held and queued) is over
// kOutputHardLimit: one WARN line, and the connection is closed, as by the
// peer, once the running callbacks have returned (they may be walking a list
// of connections that the close callback changes). Later sends are refused.
void LimitOutput(ConnectorCtx* ctx) {
  if (!ctx->accepted || ctx->overflowed) return;
  const size_t unread =
      ctx->held.size() + evbuffer_get_length(bufferevent_get_output(ctx->bev.get()));
  if (unread <= NetWork::kOutputHardLimit) return;
  ctx->overflowed = true;
  LOG_WARN("CNetWork::SendData",
           "unread output over the limit, closing! connector id:", NetWork::AsUnsigned(ctx->id),
           " addr ", ctx->addr, ":", ctx->port, " unread:", static_cast<uint64_t>(unread));
  event_base* base = bufferevent_get_base(ctx->bev.get());
  ctx->overflow_close.reset(evtimer_new(base, &CloseOverflowed, ctx));
  if (ctx->overflow_close) event_active(ctx->overflow_close.get(), EV_TIMEOUT, 0);
}

}  // namespace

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

// The parts are appended to what the connection holds back: inside its own
// read callback, until the callback returns; otherwise (events, changes,
// replies that wait for a peer) until the end of the pass, so that what one
// pass sends a connection leaves in one write, straight to the socket while
// nothing waits in its output, and its write interest is switched on and off
// only for what the socket does not take. Output that waits already, or a
// large send, is copied into one reserved extent at the end of the output and
// committed together; either way the parts leave as one unit and in order.
bool CNetWork::WriteParts(int conn_id, const void* const* parts, const size_t* lens, int count) {
  ConnectorCtx* ctx =
      NetWork::FindRecord(connectors_, conn_id, "CNetWork::SendData", NetWork::kSendLookup);
  if (!ctx || ctx->overflowed) return false;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += lens[i];
  evbuffer* output = bufferevent_get_output(ctx->bev.get());
  const bool waiting = evbuffer_get_length(output) != 0;
  if (ctx->holding || (!ctx->held.empty() && total <= kHeldKeep) ||
      (!waiting && total <= kHeldKeep && ctx->status == NetWork::kStatusConnected)) {
    if (!ctx->holding && !ctx->flush_queued && !QueueFlush(ctx)) return false;
    for (int i = 0; i < count; ++i) ctx->held.append(static_cast<const char*>(parts[i]), lens[i]);
    LimitOutput(ctx);
    return true;
  }
  // What the pass held goes first.
  if (!ctx->held.empty()) {
    evbuffer_add(output, ctx->held.data(), ctx->held.size());
    ctx->held.clear();
  }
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
  LimitOutput(ctx);
  return true;
}

bool CNetWork::QueueFlush(ConnectorCtx* ctx) {
  if (!flush_event_) {
    flush_event_.reset(event_new(base_.get(), -1, 0, &CNetWork::OnFlush, this));
    if (!flush_event_) {
      LOG_ERROR("CNetWork::SendData", "event_new failed!");
      return false;
    }
  }
  // Active once per pass: the events active now run first, so everything
  // they send a connection is in what it holds by then.
  if (flush_ids_.empty()) event_active(flush_event_.get(), EV_TIMEOUT, 1);
  flush_ids_.push_back(ctx->id);
  ctx->flush_queued = true;
  return true;
}

void CNetWork::OnFlush(evutil_socket_t, short, void* engine) {
  static_cast<CNetWork*>(engine)->FlushPass();
}

void CNetWork::FlushPass() {
  // A send during the flush (none is made by it, but a close callback could)
  // starts a list of its own.
  flushing_ids_.swap(flush_ids_);
  for (int id : flushing_ids_) {
    if (!NetWork::IdInRange(connectors_, id)) continue;
    ConnectorCtx* ctx = connectors_[static_cast<size_t>(id)].get();
    // Closed meanwhile, or its id already taken by a connection of its own.
    if (ctx == nullptr || !ctx->flush_queued) continue;
    ctx->flush_queued = false;
    if (ctx->overflowed) continue;
    NetWork::SendHeld(ctx);
  }
  flushing_ids_.clear();
}

// Sends what the read callback or the pass held back. While nothing waits in the output
// it goes straight to the socket; what the socket does not take (all of it
// when it would block or has failed) is queued for the bufferevent, which
// writes it and reports any error in the usual way.
void NetWork::SendHeld(ConnectorCtx* ctx) {
  std::string& held = ctx->held;
  if (!held.empty()) {
    evbuffer* output = bufferevent_get_output(ctx->bev.get());
    size_t sent = 0;
    // A TLS connection's bytes must go through its bufferevent, which
    // encrypts them: only a plain one writes the socket itself.
    if (!ctx->tls && ctx->status == kStatusConnected && evbuffer_get_length(output) == 0) {
      const ssize_t n = send(ctx->sock, held.data(), held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent = static_cast<size_t>(n);
    }
    if (sent < held.size()) {
      evbuffer_add(output, held.data() + sent, held.size() - sent);
      LimitOutput(ctx);
    }
    // One large reply must not pin its memory for the life of the connection.
    if (held.capacity() > kHeldKeep) {
      std::string().swap(held);
    } else {
      held.clear();
    }
  }
  FinishShutdown(ctx);
}

void NetWork::FinishShutdown(ConnectorCtx* ctx) {
  if (!ctx->shutdown_pending || ctx->status != kStatusConnected) return;
  if (evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) != 0) return;
  ctx->shutdown_pending = false;
  HalfClose(ctx);
}

bool NetWork::HalfClose(ConnectorCtx* ctx) {
  if (ctx->tls) {
    // The close_notify tells the peer the data ended here and was not cut
    // off; the output is empty, so nothing of the stream is still inside
    // the TLS layer. Its answer is not waited for: reading goes on until
    // the peer closes.
    SSL* ssl = bufferevent_openssl_get_ssl(ctx->bev.get());
    if (ssl) (void)SSL_shutdown(ssl);
  }
  return shutdown(ctx->sock, SHUT_WR) == 0;
}

size_t CNetWork::GetOutputBytes(int conn_id) {
  // Asked for connections that may have gone meanwhile: no log line.
  if (!NetWork::IdInRange(connectors_, conn_id)) return 0;
  const ConnectorCtx* ctx = connectors_[static_cast<size_t>(conn_id)].get();
  if (ctx == nullptr || !ctx->bev) return 0;
  return ctx->held.size() + evbuffer_get_length(bufferevent_get_output(ctx->bev.get()));
}

bool CNetWork::Shutdown(int conn_id) {
  ConnectorCtx* ctx =
      NetWork::FindRecord(connectors_, conn_id, "CNetWork::Shutdown", NetWork::kCloseLookup);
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
  return NetWork::HalfClose(ctx);
}

bool CNetWork::Close(int conn_id) {
  ConnectorCtx* ctx =
      NetWork::FindRecord(connectors_, conn_id, "CNetWork::Close", NetWork::kCloseLookup);
  if (!ctx) return false;
  LOG_DEBUG("CNetWork::Close", "force close connet! connector id:", NetWork::AsUnsigned(conn_id),
            " status:", ctx->status);
  Release(conn_id);
  return true;
}

void CNetWork::Release(int conn_id) {
  ConnectorCtx* ctx = connectors_[static_cast<size_t>(conn_id)].get();
  if (ctx->drain_alive) *ctx->drain_alive = false;
  const size_t output_bytes =
      ctx->held.capacity() +
      (ctx->bev ? evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) : 0);
  // bufferevent_free closes the socket and drops the record's callbacks, so
  // no event reaches the freed record even from inside its own callback.
  // (An OpenSSL bufferevent frees its SSL object too.)
  NetWork::ReleaseId(connectors_, free_connector_ids_, conn_id);
  TrimAfterClose(output_bytes);
}

void NetWork::CloseAndTell(ConnectorCtx* ctx, const char* addr, bool connect_failed) {
  const int id = ctx->id;
  void* user = ctx->user;
  const ConnectCallback on_connect = ctx->on_connect;
  const CloseCallback on_close = ctx->on_close;
  const uint32_t port = ctx->port;
  if (ctx->engine) ctx->engine->Close(id);
  if (connect_failed) {
    if (on_connect) on_connect(user, id, 0, addr, port);
  } else if (on_close) {
    on_close(user, id, addr, port);
  }
}
