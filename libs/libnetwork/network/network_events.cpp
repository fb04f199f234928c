// The libevent callbacks: accepted sockets, incoming bytes, connection
// events and timer expiries. Each gets its record as the last argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "network/cnetwork.h"
#include "network/network_ctx.h"
#include "base/log.h"

namespace {

constexpr size_t kTextSize = NetWork::kAddrChars + 1;
// The close callback of a normal end of file gets this many characters.
constexpr size_t kEofAddrChars = 15;
constexpr size_t kErrorTextChars = 127;
// Held replies up to this size keep their buffer for the next callback.
constexpr size_t kHeldKeep = 64 * 1024;
// Output a peer may leave unread before its requests are no longer read:
// without a bound, a client that sends and never reads would make the
// server queue replies until memory runs out.
constexpr size_t kOutputLimit = 16 << 20;

enum class AddrResult { kOk, kUnprintable, kUnknownFamily };

// Address text (kTextSize bytes, empty unless kOk) and host-order port of
// an IPv4 or IPv6 address.
AddrResult AddrText(const sockaddr* sa, char* text, uint32_t* port) {
  text[0] = '\0';
  *port = 0;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    NetWork::CopyAddr(text, inet_ntoa(in4->sin_addr));
    *port = ntohs(in4->sin_port);
    return AddrResult::kOk;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *port = ntohs(in6->sin6_port);
    if (evutil_inet_ntop(AF_INET6, &in6->sin6_addr, text, kTextSize)) return AddrResult::kOk;
    text[0] = '\0';
    return AddrResult::kUnprintable;
  }
  return AddrResult::kUnknownFamily;
}

// The local address of `sock`, for messages about a record that is missing.
void LocalText(evutil_socket_t sock, char* text, uint32_t* port) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  text[0] = '\0';
  *port = 0;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    AddrText(reinterpret_cast<const sockaddr*>(&local), text, port);
  }
}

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
  LocalText(bufferevent_getfd(bev), local, &local_port);
  LOG_ERROR(func, "ctx is null! addr:", local, ":", local_port);
}

// Frees the record, then tells its owner of the end: a failed connect
// through on_connect (result 0), a closed connection through on_close.
// `addr` is the caller's copy: the record is gone by the callback, which may
// even open a connection that takes the same id.
void CloseAndTell(ConnectorCtx* ctx, const char* addr, bool connect_failed) {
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
  CloseAndTell(ctx, addr, false);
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
  if (status == NetWork::kStatusConnecting) LOG_DEBUG("NetWork::on_event", "connect failed! ", text);
  char addr[kTextSize];
  memcpy(addr, ctx->addr, kTextSize);
  CloseAndTell(ctx, addr, status == NetWork::kStatusConnecting);
}

// Sends a half-close that waited for the output to drain.
void FinishShutdown(ConnectorCtx* ctx) {
  if (!ctx->shutdown_pending || ctx->status != NetWork::kStatusConnected) return;
  if (evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) != 0) return;
  ctx->shutdown_pending = false;
  shutdown(ctx->sock, SHUT_WR);
}

// Sends what the read callback held back. While nothing waits in the output
// it goes straight to the socket; what the socket does not take (all of it
// when it would block or has failed) is queued for the bufferevent, which
// writes it and reports any error in the usual way.
void SendHeld(ConnectorCtx* ctx) {
  std::string& held = ctx->held;
  if (!held.empty()) {
    evbuffer* output = bufferevent_get_output(ctx->bev.get());
    size_t sent = 0;
    if (ctx->status == NetWork::kStatusConnected && evbuffer_get_length(output) == 0) {
      const ssize_t n = send(ctx->sock, held.data(), held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent = static_cast<size_t>(n);
    }
    if (sent < held.size()) {
      evbuffer_add(output, held.data() + sent, held.size() - sent);
      NetWork::LimitOutput(ctx);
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

// The deferred close of a connection over the output limit.
void CloseOverflowed(evutil_socket_t, short, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  char addr[kTextSize];
  memcpy(addr, ctx->addr, kTextSize);
  CloseAndTell(ctx, addr, false);
}

bool Backlogged(ConnectorCtx* ctx) {
  return ctx->held.size() + evbuffer_get_length(bufferevent_get_output(ctx->bev.get())) >
         kOutputLimit;
}

// Stops reading a peer whose unread output is over the limit. What it sent
// stays in the socket, and TCP holds the peer back, until it has read its
// replies.
void PauseIfBacklogged(ConnectorCtx* ctx) {
  if (!Backlogged(ctx)) return;
  ctx->reads_paused = true;
  event_del(ctx->read_event.get());
}

}  // namespace

void NetWork::LimitOutput(ConnectorCtx* ctx) {
  if (!ctx->accepted || ctx->overflowed) return;
  const size_t unread =
      ctx->held.size() + evbuffer_get_length(bufferevent_get_output(ctx->bev.get()));
  if (unread <= kOutputHardLimit) return;
  ctx->overflowed = true;
  LOG_WARN("CNetWork::SendData",
           "unread output over the limit, closing! connector id:", NetWork::AsUnsigned(ctx->id),
           " addr ", ctx->addr, ":", ctx->port, " unread:", static_cast<uint64_t>(unread));
  event_base* base = bufferevent_get_base(ctx->bev.get());
  ctx->overflow_close.reset(evtimer_new(base, &CloseOverflowed, ctx));
  if (ctx->overflow_close) event_active(ctx->overflow_close.get(), EV_TIMEOUT, 0);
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

void NetWork::AttachBufferEvent(ConnectorCtx* ctx, BufferEventPtr bev) {
  ctx->bev = std::move(bev);
  bufferevent_setcb(ctx->bev.get(), nullptr, &NetWork::on_write, &NetWork::on_event, ctx);
  bufferevent_set_max_single_write(ctx->bev.get(), kMaxSingleWrite);
  bufferevent_enable(ctx->bev.get(), EV_WRITE);
}

bool NetWork::StartReading(ConnectorCtx* ctx) {
  bufferevent* bev = ctx->bev.get();
  ctx->read_event.reset(event_new(bufferevent_get_base(bev), bufferevent_getfd(bev),
                                  EV_READ | EV_PERSIST, &NetWork::on_read, ctx));
  return ctx->read_event && event_add(ctx->read_event.get(), nullptr) == 0;
}

// One recv per readiness into the engine's buffer, handed to the callback as
// it is. Only a read that filled the buffer reads again (the socket may hold
// more), so a small request costs a single system call. An end of file or an
// error met here is reported after the replies already held have left.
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
  while (!Backlogged(ctx)) {
    const ssize_t n = recv(sock, buffer, NetWork::kRecvBufferSize, MSG_DONTWAIT);
    if (n == 0) {
      end = -1;
      break;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end = errno;
      break;
    }
    if (ctx->on_read) ctx->on_read(ctx->user, ctx->id, buffer, static_cast<int>(n));
    if (!alive) return;
    if (static_cast<size_t>(n) < NetWork::kRecvBufferSize) break;
  }
  ctx->drain_alive = nullptr;
  ctx->holding = false;
  SendHeld(ctx);
  if (end == -1) {
    OnEof(ctx);
  } else if (end != 0) {
    OnError(ctx, end);
  } else {
    PauseIfBacklogged(ctx);
  }
}

void NetWork::on_write(bufferevent* bev, void* arg) {
  ConnectorCtx* ctx = static_cast<ConnectorCtx*>(arg);
  if (!ctx) {
    LogMissingConnection("NetWork::on_write", bev);
    return;
  }
  FinishShutdown(ctx);
  // The output has drained: take up the requests that waited in the socket.
  if (ctx->reads_paused) {
    ctx->reads_paused = false;
    event_add(ctx->read_event.get(), nullptr);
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
  if (events & BEV_EVENT_EOF) {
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
    FinishShutdown(ctx);
    char addr[kTextSize];
    memcpy(addr, ctx->addr, kTextSize);
    if (ctx->on_connect) ctx->on_connect(ctx->user, ctx->id, 1, addr, ctx->port);
  } else {
    LOG_DEBUG("NetWork::on_event", "get unknown event ", events, " addr ", ctx->addr, ":",
              ctx->port);
  }
}

void NetWork::on_timer(evutil_socket_t, short, void* arg) {
  TimerCtx* ctx = static_cast<TimerCtx*>(arg);
  if (!ctx) {
    LOG_ERROR("NetWork::on_timer", "ctx is null!");
    return;
  }
  // The loop's cached time, which the expiry was measured against, so a
  // report never comes out shorter than the interval however long the
  // callbacks before this one took.
  timeval now;
  event_base_gettimeofday_cached(event_get_base(ctx->event.get()), &now);
  long seconds = now.tv_sec - ctx->last.tv_sec;
  long micros = now.tv_usec - ctx->last.tv_usec;
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  const float elapsed = static_cast<float>(seconds) + static_cast<float>(micros) / 1000000.0f;
  ctx->last = now;
  // Re-armed before the callback, so the callback may delete its own timer.
  if (ctx->repeat == -1 && event_add(ctx->event.get(), &ctx->interval) != 0) {
    ctx->event.reset();
    LOG_WARN("NetWork::on_timer", "alloc timer memory failed!");
  }
  if (ctx->callback) ctx->callback(ctx->user, ctx->id, elapsed);
}
