// Event-driven TCP engine over libevent: listeners, accepted and outgoing
// connections, repeating timers and the event loop. Owners see small integer
// ids and plain callbacks that carry an owner pointer, never a socket.
// Ownership: the owner of a CNetWork deletes it; the engine owns every
// libevent object it creates.
// Thread: single-threaded; every operation and callback runs on the thread
// that calls Dispatch.
#pragma once

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct event_base;
struct evdns_base;

// Callbacks. The first argument is the owner pointer given at registration.
typedef void (*AcceptCallback)(void* user, int listener_id, int conn_id, const char* addr,
                               uint32_t port);
typedef void (*CloseCallback)(void* user, int conn_id, const char* addr, uint32_t port);
// `len` is 1 to 65,536.
typedef void (*ReadCallback)(void* user, int conn_id, const char* data, int len);
// `result` is 1 when connected, 0 when the connect failed.
typedef void (*ConnectCallback)(void* user, int conn_id, int result, const char* addr,
                                uint32_t port);
// `elapsed` is the seconds since the previous expiry or since creation.
typedef void (*TimerCallback)(void* user, int timer_id, float elapsed);

class INetWork {
 public:
  virtual ~INetWork() {}
  virtual event_base* GetEventBase() = 0;
  // The resolver that outgoing connections use (libevent's, inside the
  // loop), for a part that must resolve a name before it connects with a
  // library of its own; null when there is none.
  virtual evdns_base* GetResolver() { return nullptr; }
  // Listener id, or -1.
  virtual int StartServer(const char* addr, uint32_t port, AcceptCallback on_accept,
                          CloseCallback on_close, ReadCallback on_read, void* user) = 0;
  virtual evutil_socket_t GetServerSock(int listener_id) = 0;
  virtual int GetServerPort(int listener_id) = 0;
  virtual bool StopServer(int listener_id) = 0;
  // Connection id, or -1. No callback of the new connection runs before this
  // returns. A port outside 1..65535 (see ConnectablePort) still gets a
  // record, but no outcome is ever reported for it.
  virtual int ConnectServer(const char* addr, uint32_t port, ConnectCallback on_connect,
                            CloseCallback on_close, ReadCallback on_read, void* user) = 0;
  virtual evutil_socket_t GetConnectorSock(int conn_id) = 0;
  virtual bool DisconnectServer(int conn_id) = 0;
  // 1 connecting, 2 connected, 0 when the id names no connection.
  virtual int GetConnectorStatus(int conn_id) = 0;
  // Timer id (never reused), or -1.
  virtual int CreateTimer(int interval_ms, TimerCallback callback, void* user) = 0;
  virtual bool DeleteTimer(int timer_id) = 0;
  // The parts leave as one unit, in order.
  virtual bool SendData(int conn_id, const void* data1, size_t len1, const void* data2, size_t len2,
                        const void* data3, size_t len3) = 0;
  virtual bool SendData(int conn_id, const void* data1, size_t len1, const void* data2,
                        size_t len2) = 0;
  virtual bool SendData(int conn_id, const void* data, size_t len) = 0;
  // Closes the sending direction once the bytes already queued have left
  // (and the connect has completed); the record stays until the peer closes.
  // Bytes sent on the connection that the peer has not taken yet (held and
  // queued); 0 for an unknown id.
  virtual size_t GetOutputBytes(int conn_id) = 0;
  // Stops (`hold`) or resumes reading the connection on its owner's behalf,
  // whatever its output does: what the peer sends waits in the socket, and
  // TCP holds the peer back. False for an unknown id.
  virtual bool HoldReads(int conn_id, bool hold) = 0;
  virtual bool Shutdown(int conn_id) = 0;
  // Frees the connection at once, without any callback.
  virtual bool Close(int conn_id) = 0;
  // One pass over ready events; with `nonblock` it never waits.
  virtual bool Dispatch(bool nonblock) = 0;
};

// Whether ConnectServer can reach `port` at all: for any other port the
// connection stays "connecting" for good, so callers refuse it up front.
inline bool ConnectablePort(int port) { return port > 0 && port <= 65535; }
