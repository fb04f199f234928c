// Records behind the engine's ids, one per listener, per connection and per
// timer, with owning handles for the libevent objects they hold; and the
// operations on a connection record that more than one engine file uses.
// Ownership: CNetWork's tables own the records; a record owns its libevent
// objects, so freeing the record frees them (and, through the close-on-free
// flags, the socket).
// Thread: the loop thread only.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/cnetwork.h"
#include "network/network.h"
#include "network/network_addr.h"
#include "tools/unique_handle.h"

namespace NetWork {

using EventConfigPtr = UniqueHandle<event_config, event_config_free>;
using ListenerPtr = UniqueHandle<evconnlistener, evconnlistener_free>;
using BufferEventPtr = UniqueHandle<bufferevent, bufferevent_free>;
using EventPtr = UniqueHandle<event, event_free>;
using TlsContextPtr = UniqueHandle<SSL_CTX, SSL_CTX_free>;

// One read callback never sees more than this many bytes: the size of the
// engine's receive buffer, which every connection reads into in turn.
constexpr size_t kRecvBufferSize = 65536;

// Output a peer may leave unread before its requests are no longer read:
// without a bound, a client that sends and never reads would make the
// server queue replies until memory runs out.
constexpr size_t kOutputLimit = 16 << 20;
// Unread output past which an accepted connection is closed: reading it
// pauses at a quarter of this already, so only output the peer did not ask
// for (events, broadcasts) gets here, from a peer that never reads.
constexpr size_t kOutputHardLimit = 64 << 20;

constexpr int kStatusConnecting = 1;
constexpr int kStatusConnected = 2;

}  // namespace NetWork

// What listener and connection records both start with: the address and
// port the record was made for, its id and socket, and its owner with the
// callbacks an accepted connection takes over from its listener.
struct RecordHead {
  char addr[NetWork::kTextSize];
  uint32_t port;
  int32_t id;
  evutil_socket_t sock;
  void* user;
  CNetWork* engine;
  CloseCallback on_close;
  ReadCallback on_read;
};

struct ListenerCtx : RecordHead {
  ~ListenerCtx();
  // Owns `sock` (close-on-free).
  NetWork::ListenerPtr listener;
  // Enables the listener again after an accept failure paused it, or after
  // it yielded to the other events of the pass; made with the listener.
  NetWork::EventPtr resume;
  // Connections taken in since the listener last yielded.
  int accepted_in_turn;
  // A descriptor held in reserve (on /dev/null): out of descriptors, the
  // listener gives it up to accept and at once close the connections that
  // wait, so their clients learn at once instead of timing out in the
  // backlog; then takes it again. -1 when it could not be opened.
  evutil_socket_t spare = -1;
  AcceptCallback on_accept;
  // Set: every accepted connection speaks TLS with this context (the
  // listener holds a reference of its own).
  NetWork::TlsContextPtr tls;
  // How long such a connection may take over its handshake before it is
  // closed: without a bound, a client that connects and sends nothing (or
  // a ClientHello byte by byte) would keep its record for good.
  timeval handshake_timeout = {10, 0};
};

namespace NetWork {
// A filtered connect's pending lookup: `ctx` is cleared when the record goes
// first, so the answer, whenever it comes, finds no freed record.
struct PendingLookup {
  ConnectorCtx* ctx;
  evdns_getaddrinfo_request* request;
};
}  // namespace NetWork

struct ConnectorCtx : RecordHead {
  ~ConnectorCtx();
  int32_t status;
  // Owns `sock` (close-on-free). It writes, connects and reports write
  // errors; reading is `read_event`'s.
  NetWork::BufferEventPtr bev;
  // Readiness of `sock` for NetWork::on_read, made once the connection is
  // established. Declared after `bev` so it leaves the event base before
  // the socket closes.
  NetWork::EventPtr read_event;
  ConnectCallback on_connect;
  // Points at the drain's liveness flag while NetWork::on_read hands chunks
  // out; Close clears the flag so the drain never touches a freed record.
  bool* drain_alive;
  // A half-close asked for while bytes were still queued (or before the
  // connect completed): the FIN is sent once the output has drained, so
  // those bytes are not cut off.
  bool shutdown_pending;
  // While the read callback runs, what is sent on this connection is held
  // here and leaves in one write when the callback returns: a request and
  // its replies then cost one read and one write, with no write event.
  bool holding;
  std::string held;
  // Sent outside its own read callback in this pass: what it holds leaves in
  // one write at the end of the pass (CNetWork::FlushPass), with its write
  // interest touched at most once.
  bool flush_queued;
  // A host name is being looked up: `sock` is invalid until the lookup has
  // answered and the connect begun.
  bool resolving;
  // Taken in by a listener (a client), not made by ConnectServer.
  bool accepted;
  // Over kOutputHardLimit: `overflow_close` is active and closes the
  // connection; nothing more is sent.
  bool overflowed;
  NetWork::EventPtr overflow_close;
  // Reading stopped because the peer left too much of its output unread;
  // NetWork::on_write starts it again once the output has drained.
  bool reads_paused;
  // Reading stopped by the owner (CNetWork::HoldReads) until it resumes it.
  bool reads_held;
  // Under a connect filter: the event that begins the lookup, and the
  // lookup while it waits for its answer.
  NetWork::EventPtr lookup_start;
  NetWork::PendingLookup* lookup;
  // The connection speaks TLS: `bev` is libevent's OpenSSL bufferevent,
  // which reads and writes the socket itself, so the bytes go in and out
  // through it (NetWork::on_tls_read, the output), never by recv or send
  // on `sock`.
  bool tls;
  // An accepted TLS connection whose handshake is under way (status
  // connecting): its owner hears of it, through `on_accept` with the
  // listener's id, only once the handshake has succeeded.
  AcceptCallback on_accept;
  int32_t listener_id;
  // Pending while that handshake is under way; when it expires first, the
  // connection is closed unannounced (CNetWork::OnHandshakeDeadline).
  NetWork::EventPtr handshake_deadline;
};

struct TimerCtx {
  int32_t id;
  // -1: re-armed after every expiry.
  int32_t repeat;
  timeval interval;
  // The loop's wall-clock time at creation or at the previous expiry.
  timeval last;
  // Null once re-arming failed; the record then waits for DeleteTimer.
  NetWork::EventPtr event;
  TimerCallback callback;
  void* user;
};

namespace NetWork {

// Fills every field of `head` but id and sock; `addr` is cut to kAddrChars.
void FillHead(RecordHead* head, const char* addr, uint32_t port, void* user, CNetWork* engine,
              CloseCallback on_close, ReadCallback on_read);

// Gives `bev` to the record with the engine's write and event callbacks, the
// engine's write size and writing on. Reading is not on yet: StartReading,
// once the socket is connected.
void AttachBufferEvent(ConnectorCtx* ctx, BufferEventPtr bev);

// Starts reading an established connection (NetWork::on_read); false when
// its read event could not be made.
bool StartReading(ConnectorCtx* ctx);

// Sends small frames and replies at once; does nothing for an invalid socket.
void NoDelay(evutil_socket_t sock);

// Sends what the connection held back (its read callback's replies, or
// what the pass sent it), then a half-close that waited.
void SendHeld(ConnectorCtx* ctx);

// Sends a half-close that waited for the output to drain.
void FinishShutdown(ConnectorCtx* ctx);

// Closes the sending direction now: for TLS, the close_notify first.
bool HalfClose(ConnectorCtx* ctx);

// Frees the record, then tells its owner of the end: a failed connect
// through on_connect (result 0), a closed connection through on_close.
// `addr` is the caller's copy: the record is gone by the callback, which may
// even open a connection that takes the same id.
void CloseAndTell(ConnectorCtx* ctx, const char* addr, bool connect_failed);

// libevent callbacks of connections and timers; the record is the last
// argument. (on_accept and on_read are declared with CNetWork, their friend.)
void on_write(bufferevent* bev, void* arg);
void on_event(bufferevent* bev, short events, void* arg);
// A TLS connection's decrypted input, handed out as NetWork::on_read hands
// out what it receives.
void on_tls_read(bufferevent* bev, void* arg);
void on_timer(evutil_socket_t sock, short events, void* arg);

}  // namespace NetWork
