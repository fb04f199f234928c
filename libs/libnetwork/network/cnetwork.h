// The libevent implementation of INetWork: id tables of listener, connection
// and timer records over one event base that the engine creates and frees.
// Ownership: the owner deletes the engine; deleting it frees every record and
// libevent object without calling any callback.
// Thread: the loop thread only. Callbacks run inside Dispatch and may call any
// operation except Dispatch.
#pragma once

#include <event2/event.h>
#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/network.h"
#include "tools/unique_handle.h"

struct ConnectorCtx;
struct ListenerCtx;
struct TimerCtx;
struct bufferevent;
struct event;
struct event_base;
struct evconnlistener;
struct evdns_base;
struct sockaddr;
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

namespace NetWork {
// Frees the resolver without failing its lookups still pending: their
// records are gone already and no callback may run.
void FreeResolver(evdns_base* dns);

// libevent's callbacks that reach into the engine; the record is the last
// argument. (The others are declared with the records.)
void on_accept(evconnlistener* listener, evutil_socket_t sock, sockaddr* addr, int addr_len,
               void* arg);
void on_read(evutil_socket_t sock, short events, void* arg);
void on_tls_read(bufferevent* bev, void* arg);
void on_event(bufferevent* bev, short events, void* arg);
}  // namespace NetWork

class CNetWork : public INetWork {
 public:
  CNetWork();
  ~CNetWork() override;
  CNetWork(const CNetWork&) = delete;
  CNetWork& operator=(const CNetWork&) = delete;

  event_base* GetEventBase() override;
  evdns_base* GetResolver() override { return Resolver(); }
  int StartServer(const char* addr, uint32_t port, AcceptCallback on_accept, CloseCallback on_close,
                  ReadCallback on_read, void* user) override;
  evutil_socket_t GetServerSock(int listener_id) override;
  int GetServerPort(int listener_id) override;
  bool StopServer(int listener_id) override;
  int ConnectServer(const char* addr, uint32_t port, ConnectCallback on_connect,
                    CloseCallback on_close, ReadCallback on_read, void* user) override;
  evutil_socket_t GetConnectorSock(int conn_id) override;
  bool DisconnectServer(int conn_id) override;
  int GetConnectorStatus(int conn_id) override;
  int CreateTimer(int interval_ms, TimerCallback callback, void* user) override;
  bool DeleteTimer(int timer_id) override;
  bool SendData(int conn_id, const void* data1, size_t len1, const void* data2, size_t len2,
                const void* data3, size_t len3) override;
  bool SendData(int conn_id, const void* data1, size_t len1, const void* data2,
                size_t len2) override;
  bool SendData(int conn_id, const void* data, size_t len) override;
  size_t GetOutputBytes(int conn_id) override;
  bool HoldReads(int conn_id, bool hold) override;
  bool Shutdown(int conn_id) override;
  bool Close(int conn_id) override;
  bool Dispatch(bool nonblock) override;

  // Host names of outgoing connections are resolved by libevent's own
  // resolver, inside the loop, with the name servers and options of this
  // file (resolv.conf syntax). Without it: the file the environment variable
  // WORKSHOP_RESOLV_CONF names, else the system's.
  // REQUIRES: called before the first ConnectServer.
  void SetResolvConf(const std::string& path) { resolv_conf_ = path; }

  // Outgoing connections reach only the addresses `allow` passes (none
  // given: any). A numeric address is checked before the connect; a host
  // name is looked up first and connects, to its first address, only when
  // every address it resolved to passes; otherwise the connect fails.
  using ConnectFilter = std::function<bool(const sockaddr* addr)>;
  void SetConnectFilter(ConnectFilter allow) { connect_filter_ = std::move(allow); }

  // The listener's connections speak TLS with `tls` from now on (the engine
  // takes a reference): each is announced to the owner, through on_accept,
  // once its handshake has succeeded; one whose handshake fails is closed
  // with a DEBUG line and never announced. Reads, sends, Shutdown and the
  // close callback are the plain ones. A handshake not done within
  // `handshake_timeout_ms` is closed the same way. False for an unknown
  // listener or a timeout below 1 ms.
  bool SetListenerTls(int listener_id, SSL_CTX* tls, int handshake_timeout_ms = 10000);

  // ConnectServer over TLS with `tls` (a client context): the peer's
  // certificate must name `addr`. on_connect reports 1 once the handshake
  // has succeeded, 0 when the connect or the handshake failed (a failed
  // verification also with a WARN line).
  int ConnectServerTls(SSL_CTX* tls, const char* addr, uint32_t port, ConnectCallback on_connect,
                       CloseCallback on_close, ReadCallback on_read, void* user);

 private:
  friend void NetWork::on_accept(evconnlistener*, evutil_socket_t, sockaddr*, int, void*);
  friend void NetWork::on_read(evutil_socket_t, short, void*);
  friend void NetWork::on_tls_read(bufferevent*, void*);
  friend void NetWork::on_event(bufferevent*, short, void*);

  // Frees a connection record without a log line or a callback.
  void Release(int conn_id);

  // Takes an accepted socket into service; the connection id, or 0 (the
  // caller then closes the socket).
  int OnAccept(ListenerCtx* listener, evutil_socket_t sock, const char* peer, uint32_t peer_port);
  // OnAccept's path for a TLS listener: the record waits for the handshake.
  int AcceptTls(ListenerCtx* listener, std::unique_ptr<ConnectorCtx> ctx);
  // A handshake that outlived its listener's timeout: the record goes with
  // a DEBUG line, unannounced.
  static void OnHandshakeDeadline(evutil_socket_t sock, short events, void* arg);
  // After kAcceptTurn connections the listener lets the pass's other events
  // run.
  void YieldAfterTurn(ListenerCtx* listener);

  ListenerCtx* AllocListener();
  // A connection record for a peer at `addr`:`port` in `status`, with the
  // owner's callbacks; null (after a DEBUG line) when memory ran out.
  ConnectorCtx* AllocConnector(const char* addr, uint32_t port, int status, void* user,
                               CloseCallback on_close, ReadCallback on_read);
  TimerCtx* AllocTimer();

  // Gives freed heap memory back to the system once most of a burst of
  // connections has closed, or once closed connections have given up much
  // unread output; called after each connection record is freed, with the
  // output it still held.
  void TrimAfterClose(size_t output_bytes);
  static void TrimHeap(evutil_socket_t sock, short events, void* arg);

  // Queues the parts in order, as one unit: SendData's common path.
  bool WriteParts(int conn_id, const void* const* parts, const size_t* lens, int count);
  // Sends, once the events active now have run, what the pass held for the
  // connection; false when the flush could not be scheduled.
  bool QueueFlush(ConnectorCtx* ctx);
  // Sends what every connection held in this pass, one write each.
  void FlushPass();
  static void OnFlush(evutil_socket_t sock, short events, void* engine);

  // The resolver, made on first use; null when it could not be made.
  evdns_base* Resolver();

  // ConnectServer under a connect filter; false when it refused at once.
  bool StartFilteredConnect(ConnectorCtx* ctx);
  // The filtered lookup, begun from the loop once ConnectServer has
  // returned (an answer from the hosts file comes at once), and its answer.
  static void StartLookup(evutil_socket_t sock, short events, void* arg);
  static void OnLookup(int result, evutil_addrinfo* found, void* arg);

  // Every connection reads into this one buffer: reads run one at a time on
  // the loop thread, and a callback sees its bytes only during the call.
  std::unique_ptr<char[]> recv_buffer_;
  bool owns_base_ = false;
  // Declared before the tables: the base must outlive every record.
  UniqueHandle<event_base, event_base_free> base_;
  // Freed after the connections (freeing one cancels its lookup), before the
  // base.
  UniqueHandle<evdns_base, NetWork::FreeResolver> dns_;
  std::string resolv_conf_;
  ConnectFilter connect_filter_;
  // Index = id; entry 0 stays null so that ids start at 1. Freed ids are
  // pushed on the free stacks and handed out again last-in-first-out.
  std::vector<std::unique_ptr<ListenerCtx>> listeners_;
  std::vector<int> free_listener_ids_;
  std::vector<std::unique_ptr<ConnectorCtx>> connectors_;
  std::vector<int> free_connector_ids_;
  // The most connections seen live since the heap was last trimmed, and
  // since none were.
  size_t trim_peak_ = 0;
  size_t burst_peak_ = 0;
  // Unread output that closed connections held since the last trim.
  size_t closed_output_ = 0;
  // The trim after a burst; made on the first burst. Declared after the
  // base, which it must not outlive.
  UniqueHandle<event, event_free> trim_timer_;
  // The trim once the records freed now are gone: libevent frees a
  // bufferevent and its buffers from the loop, after Close has returned.
  // Made on first use.
  UniqueHandle<event, event_free> trim_soon_;
  // Connections holding output for the end of the pass, and the event that
  // sends it; made on first use. Declared after the base, which it must not
  // outlive.
  std::vector<int> flush_ids_;
  std::vector<int> flushing_ids_;
  UniqueHandle<event, event_free> flush_event_;
  // Timer ids are never reused: a deleted timer leaves a null entry.
  std::vector<std::unique_ptr<TimerCtx>> timers_;
};
