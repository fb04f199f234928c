// A connection's libevent callbacks, and their wiring: incoming bytes
// (NetWork::on_read, which pauses a peer that leaves its replies unread),
// drained output (NetWork::on_write), and the connect outcome, end of file
// and error (NetWork::on_event). Each gets its record as the last argument.
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.h"
#include "network/cnetwork.h"
#include "network/network_addr.h"
#include "network/network_ctx.h"
#include "network/network_ids.h"

namespace {

using NetWork::kTextSize;

// The close callback of a normal end of file gets this many characters.
constexpr size_t kEofAddrChars = 15;
constexpr size_t kErrorTextChars = 127;
// The most one write event sends of a connection's queued output. libevent's
// own default, 16 KiB, would let a large output leave a few kilobytes per
// pass of the main loop.
constexpr size_t kMaxSingleWrite = 1 << 20;
// The most one readiness event reads from a connection. A peer that keeps
// its socket full would otherwise hold the read loop for as long as it
// sends, and no other connection, timer or held output would get a turn.
// What is left waits in the socket: the read event is level-triggered, so
// the next pass reports it again, whether or not the peer sends more.
constexpr size_t kMaxReadPerEvent = 16 * NetWork::kRecvBufferSize;

// `message` cut to kErrorTextChars; empty for none.
void CopyErrorText(const char* message, char* text) {
  text[0] = '\0';
  if (!message) return;
  const size_t n = strnlen(message, kErrorTextChars);
  memcpy(text, message, n);
  text[n] = '\0';
}

// The system's text for `error`, at most kErrorTextChars; empty for none.
void ErrorText(int error, char* text) {
  text[0] = '\0';
  if (error != 0) CopyErrorText(evutil_socket_error_to_string(error), text);
}

void LogMissingConnection(const char* func, bufferevent* bev) {
  char local[kTextSize];
  uint32_t local_port = 0;
  NetWork::LocalText(bufferevent_getfd(bev), local, &local_port);
  LOG_ERROR(func, "ctx is null! addr:", local, ":", local_port);
}

// End of file: a live connection is freed, then its owner told.
void OnEof(ConnectorCtx* ctx) {
  if (ctx->status != NetWork::kStatusConnected) {
    LOG_DEBUG("NetWork::on_event", "Connection closed! addr ", ctx->addr, ":", ctx->port,
              " connect status:", ctx->status);
    return;
  }
  // The close callback of a normal end of file gets the address in a 16-byte
  // copy, so a longer (IPv6) text is cut to its first 15 characters.
  char addr[kEofAddrChars + 1];
  memcpy(addr, ctx->addr, kEofAddrChars);
  addr[kEofAddrChars] = '\0';
  NetWork::CloseAndTell(ctx, addr, false);
}

// Error: a failed connect or a lost connection is freed, then its owner told.
// A failed name lookup is a failed connect, with the resolver's own text.
void OnError(ConnectorCtx* ctx, int error) {
  char text[kErrorTextChars + 1];
  const int dns_error = bufferevent_socket_get_dns_error(ctx->bev.get());
  if (ctx->status == NetWork::kStatusConnecting && dns_error != 0) {
    CopyErrorText(evutil_gai_strerror(dns_error), text);
  } else {
    ErrorText(error, text);
  }
  ctx->resolving = false;
  const int status = ctx->status;
  if (status != NetWork::kStatusConnecting && status != NetWork::kStatusConnected) {
    LOG_DEBUG("NetWork::on_event", "got an error on the connection: ", text, " addr ", ctx->addr,
              ":", ctx->port, " connect status:", status);
    return;
  }
  if (status == NetWork::kStatusConnecting)
    LOG_DEBUG("NetWork::on_event", "connect failed! ", text);
  char addr[kTextSize];
  memcpy(addr, ctx->addr, kTextSize);
  NetWork::CloseAndTell(ctx, addr, status == NetWork::kStatusConnecting);
}

bool Backlogged(ConnectorCtx* ctx) {
  return ctx->held.size() + evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) >
         NetWork::kOutputLimit;
}

// Stops reading a peer whose unread output is over the limit. What it sent
// stays in the socket, and TCP holds the peer back, until it has read its
// replies.
void PauseIfBacklogged(ConnectorCtx* ctx) {
  if (!Backlogged(ctx)) return;
  ctx->reads_paused = true;
  if (ctx->tls) {
    bufferevent_disable(ctx->bev.get(), EV_READ);
  } else {
    event_del(ctx->read_event.get());
  }
}

// What OpenSSL said of a connection's failure, or the system's error text
// when it said nothing. OpenSSL's queue of the bufferevent is emptied.
std::string TlsFailure(bufferevent* bev, int error) {
  std::string text;
  unsigned long code = 0;
  while ((code = bufferevent_get_openssl_error(bev)) != 0) {
    char part[kErrorTextChars + 1];
    ERR_error_string_n(code, part, sizeof(part));
    if (text.empty()) text = part;
  }
  if (text.empty()) {
    char system[kErrorTextChars + 1];
    ErrorText(error, system);
    text = system[0] != '\0' ? system : "connection closed";
  }
  return text;
}

// An accepted TLS connection whose handshake succeeded is announced to the
// listener's owner now; the callback may close it.
void AnnounceAccepted(ConnectorCtx* ctx) {
  ctx->handshake_deadline.reset();
  ctx->status = NetWork::kStatusConnected;
  NetWork::FinishShutdown(ctx);
  char addr[kTextSize];
  memcpy(addr, ctx->addr, kTextSize);
  if (ctx->on_accept) ctx->on_accept(ctx->user, ctx->listener_id, ctx->id, addr, ctx->port);
}

}  // namespace

void NetWork::AttachBufferEvent(ConnectorCtx* ctx, BufferEventPtr bev) {
  ctx->bev = std::move(bev);
  bufferevent_setcb(ctx->bev.get(), nullptr, &NetWork::on_write, &NetWork::on_event, ctx);
  bufferevent_set_max_single_write(ctx->bev.get(), kMaxSingleWrite);
  bufferevent_enable(ctx->bev.get(), EV_WRITE);
}

bool NetWork::StartReading(ConnectorCtx* ctx) {
  bufferevent* bev = ctx->bev.get();
  if (ctx->tls) {
    bufferevent_setcb(bev, &NetWork::on_tls_read, &NetWork::on_write, &NetWork::on_event, ctx);
    return ctx->reads_held || bufferevent_enable(bev, EV_READ) == 0;
  }
  ctx->read_event.reset(event_new(bufferevent_get_base(bev), bufferevent_getfd(bev),
                                  EV_READ | EV_PERSIST, &NetWork::on_read, ctx));
  if (!ctx->read_event) return false;
  return ctx->reads_held || event_add(ctx->read_event.get(), nullptr) == 0;
}

bool CNetWork::HoldReads(int conn_id, bool hold) {
  if (!NetWork::IdInRange(connectors_, conn_id)) return false;
  ConnectorCtx* ctx = connectors_[static_cast<size_t>(conn_id)].get();
  if (ctx == nullptr) return false;
  if (ctx->reads_held == hold) return true;
  ctx->reads_held = hold;
  if (ctx->tls) {
    if (ctx->status != NetWork::kStatusConnected) return true;  // held once it is
    if (hold) {
      bufferevent_disable(ctx->bev.get(), EV_READ);
    } else if (!ctx->reads_paused) {
      bufferevent_enable(ctx->bev.get(), EV_READ);
      // What was decrypted before the hold waits for no new bytes: the read
      // callback runs from the loop, not from inside this call.
      if (evbuffer_get_length(bufferevent_get_input(ctx->bev.get())) != 0) {
        bufferevent_trigger(ctx->bev.get(), EV_READ, BEV_TRIG_DEFER_CALLBACKS);
      }
    }
    return true;
  }
  if (!ctx->read_event) return true;  // reading starts held once connected
  if (hold) {
    event_del(ctx->read_event.get());
  } else if (!ctx->reads_paused) {
    event_add(ctx->read_event.get(), nullptr);
  }
  return true;
}

// One recv per readiness into the engine's buffer, handed to the callback as
// it is. Only a read that filled the buffer reads again (the socket may hold
// more), so a small request costs a single system call, and at most
// kMaxReadPerEvent bytes are read before the loop gives the others their
// turn. An end of file or an error met here is reported after the replies
// already held have left.
void NetWork::on_read(evutil_socket_t sock, short, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx || !ctx->engine) {
    LOG_ERROR("NetWork::on_read", "ctx is null! fd:", sock);
    return;
  }
  char* buffer = ctx->engine->recv_buffer_.get();
  // Close from inside the read callback clears `alive`; the record is gone
  // then and the drain must stop without touching it.
  bool alive = true;
  ctx->drain_alive = &alive;
  ctx->holding = true;
  // 0: the socket is drained (or reading waits for the peer to read);
  // otherwise the end of file (-1) or the error that ends the connection.
  int end = 0;
  size_t taken = 0;
  while (taken < kMaxReadPerEvent && !Backlogged(ctx) && !ctx->reads_held) {
    const ssize_t n = recv(sock, buffer, NetWork::kRecvBufferSize, MSG_DONTWAIT);
    if (n == 0) {
      end = -1;
      break;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end = errno;
      break;
    }
    taken += static_cast<size_t>(n);
    if (ctx->on_read) ctx->on_read(ctx->user, ctx->id, buffer, static_cast<int>(n));
    if (!alive) return;
    if (static_cast<size_t>(n) < NetWork::kRecvBufferSize) break;
  }
  ctx->drain_alive = nullptr;
  ctx->holding = false;
  NetWork::SendHeld(ctx);
  if (end == -1) {
    OnEof(ctx);
  } else if (end != 0) {
    OnError(ctx, end);
  } else {
    PauseIfBacklogged(ctx);
  }
}

void NetWork::on_tls_read(bufferevent* bev, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx || !ctx->engine) {
    LogMissingConnection("NetWork::on_read", bev);
    return;
  }
  char* buffer = ctx->engine->recv_buffer_.get();
  evbuffer* input = bufferevent_get_input(bev);
  bool alive = true;
  ctx->drain_alive = &alive;
  ctx->holding = true;
  while (evbuffer_get_length(input) != 0 && !Backlogged(ctx) && !ctx->reads_held) {
    const int n = evbuffer_remove(input, buffer, NetWork::kRecvBufferSize);
    if (n <= 0) break;
    if (ctx->on_read) ctx->on_read(ctx->user, ctx->id, buffer, n);
    if (!alive) return;
  }
  ctx->drain_alive = nullptr;
  ctx->holding = false;
  NetWork::SendHeld(ctx);
  PauseIfBacklogged(ctx);
}

void NetWork::on_write(bufferevent* bev, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx) {
    LogMissingConnection("NetWork::on_write", bev);
    return;
  }
  NetWork::FinishShutdown(ctx);
  // The output has drained: take up the requests that waited in the socket.
  if (ctx->reads_paused) {
    ctx->reads_paused = false;
    if (ctx->reads_held) return;
    if (!ctx->tls) {
      event_add(ctx->read_event.get(), nullptr);
      return;
    }
    bufferevent_enable(bev, EV_READ);
    // What was decrypted before the pause is not announced again.
    if (evbuffer_get_length(bufferevent_get_input(bev)) != 0) NetWork::on_tls_read(bev, ctx);
  }
}

void NetWork::on_event(bufferevent* bev, short events, void* arg) {
  // Read first: logging may disturb errno.
  const int error = EVUTIL_SOCKET_ERROR();
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx) {
    LOG_ERROR("NetWork::on_event", "ctx is null! events:", events);
    return;
  }
  if (!ctx->engine) LOG_ERROR("NetWork::on_event", "connector pNetWork is null!");
  // A TLS client whose handshake failed (a plain-text client, a certificate
  // refused) was never announced: it goes with one DEBUG line.
  if (ctx->tls && ctx->accepted && ctx->status == NetWork::kStatusConnecting) {
    if (events & BEV_EVENT_CONNECTED) {
      AnnounceAccepted(ctx);
      return;
    }
    LOG_DEBUG("NetWork::on_event", "TLS handshake failed, closing: ", TlsFailure(bev, error),
              " addr ", ctx->addr, ":", ctx->port);
    if (ctx->engine) ctx->engine->Release(ctx->id);
    return;
  }
  // A TLS connect that failed in its handshake: the operator learns why
  // (an unknown CA, a certificate of another name, an expired one).
  if (ctx->tls && !ctx->accepted && ctx->status == NetWork::kStatusConnecting &&
      (events & BEV_EVENT_ERROR)) {
    const unsigned long code = bufferevent_get_openssl_error(bev);
    if (code != 0) {
      char text[kErrorTextChars + 1];
      ERR_error_string_n(code, text, sizeof(text));
      while (bufferevent_get_openssl_error(bev) != 0) {
      }
      SSL* ssl = bufferevent_openssl_get_ssl(bev);
      const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
      LOG_WARN("NetWork::on_event", "TLS handshake failed: ", text, verify != X509_V_OK ? " (" : "",
               verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "",
               verify != X509_V_OK ? ")" : "", " addr ", ctx->addr, ":", ctx->port);
    }
  }
  // A TLS connect whose peer closed during the handshake (a plain server,
  // say) reports an end of file; it is a failed connect all the same, or the
  // link would wait for it for good.
  if (ctx->tls && !ctx->accepted && ctx->status == NetWork::kStatusConnecting &&
      (events & BEV_EVENT_EOF)) {
    OnError(ctx, error);
  } else if (events & BEV_EVENT_EOF) {
    OnEof(ctx);
  } else if (events & BEV_EVENT_ERROR) {
    OnError(ctx, error);
  } else if (events & BEV_EVENT_CONNECTED) {
    LOG_DEBUG("NetWork::on_event", "connect ok! addr ", ctx->addr, ":", ctx->port);
    if (!NetWork::StartReading(ctx)) {
      LOG_ERROR("NetWork::on_event", "read event failed! addr ", ctx->addr, ":", ctx->port);
      OnError(ctx, 0);
      return;
    }
    ctx->status = NetWork::kStatusConnected;
    // After a name lookup the socket came into being only now.
    if (ctx->resolving) {
      ctx->resolving = false;
      ctx->sock = bufferevent_getfd(bev);
      NetWork::NoDelay(ctx->sock);
    }
    // Before the callback, which may free the record: the callback gets
    // copies, not pointers into it.
    NetWork::FinishShutdown(ctx);
    char addr[kTextSize];
    memcpy(addr, ctx->addr, kTextSize);
    if (ctx->on_connect) ctx->on_connect(ctx->user, ctx->id, 1, addr, ctx->port);
  } else {
    LOG_DEBUG("NetWork::on_event", "get unknown event ", events, " addr ", ctx->addr, ":",
              ctx->port);
  }
}
