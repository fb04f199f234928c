// Records behind the engine's ids: one per listener, per connection and per
// timer, with owning handles for the libevent objects they hold.
// Ownership: CNetWork's tables own the records; a record owns its libevent
// object, so freeing the record frees the object (and, through the
// close-on-free flags, the socket).
// Thread: the loop thread only.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/cnetwork.h"
#include "network/network.h"
#include "tools/unique_handle.h"

struct ConnectorCtx;

namespace NetWork {

using EventConfigPtr = UniqueHandle<event_config, event_config_free>;
using ListenerPtr = UniqueHandle<evconnlistener, evconnlistener_free>;
using BufferEventPtr = UniqueHandle<bufferevent, bufferevent_free>;
using EventPtr = UniqueHandle<event, event_free>;

// Address texts keep at most this many characters (plus the NUL).
constexpr size_t kAddrChars = 64;
// One read callback never sees more than this many bytes: the size of the
// engine's receive buffer, which every connection reads into in turn.
constexpr size_t kRecvBufferSize = 65536;
// The most one write event sends of a connection's queued output. libevent's
// own default, 16 KiB, would let a large output leave a few kilobytes per
// pass of the main loop.
constexpr size_t kMaxSingleWrite = 1 << 20;

// Unread output past which an accepted connection is closed: reading it
// pauses at a quarter of this already, so only output the peer did not ask
// for (events, broadcasts) gets here, from a peer that never reads.
constexpr size_t kOutputHardLimit = 64 << 20;

constexpr int kStatusConnecting = 1;
constexpr int kStatusConnected = 2;

// Sends small frames and replies at once; does nothing for an invalid socket.
void NoDelay(evutil_socket_t sock);

// For an accepted connection whose unread output (held and queued) is over
// kOutputHardLimit: one WARN line, and the connection is closed, as by the
// peer, once the running callbacks have returned (they may be walking a list
// of connections that the close callback changes). Later sends are refused.
void LimitOutput(ConnectorCtx* ctx);

// Copies `text` into `dest` (kAddrChars + 1 bytes), cut to kAddrChars.
void CopyAddr(char* dest, const char* text);

// Stores `record` under the id on top of `free_ids`, or appends it when the
// stack is empty; the record's id field is set. Returns the id.
template <typename T>
int TakeId(std::vector<std::unique_ptr<T>>& table, std::vector<int>& free_ids, T* record) {
  int id;
  if (free_ids.empty()) {
    id = static_cast<int>(table.size());
    table.emplace_back(record);
  } else {
    id = free_ids.back();
    free_ids.pop_back();
    table[static_cast<size_t>(id)].reset(record);
  }
  record->id = id;
  return id;
}

// Frees the record under `id` and makes the id the next one handed out.
template <typename T>
void ReleaseId(std::vector<std::unique_ptr<T>>& table, std::vector<int>& free_ids, int id) {
  if (id <= 0 || static_cast<size_t>(id) >= table.size()) return;
  free_ids.push_back(id);
  table[static_cast<size_t>(id)].reset();
}

// True when `id`, widened as a signed value and compared unsigned, indexes
// `table`: every negative id fails.
template <typename T>
bool IdInRange(const std::vector<T>& table, int id) {
  return static_cast<uint64_t>(static_cast<int64_t>(id)) < table.size();
}

// Gives `bev` to the record with the engine's write and event callbacks, the
// engine's write size and writing on. Reading is not on yet: StartReading,
// once the socket is connected.
void AttachBufferEvent(ConnectorCtx* ctx, BufferEventPtr bev);

// Starts reading an established connection (NetWork::on_read); false when
// its read event could not be made.
bool StartReading(ConnectorCtx* ctx);

// Ids as the send and close paths print them.
inline uint64_t AsUnsigned(int id) { return static_cast<uint64_t>(static_cast<int64_t>(id)); }

}  // namespace NetWork

// libevent callbacks of connections and timers; the record is the last
// argument. (NetWork::on_accept and NetWork::on_read are declared with
// CNetWork.)
namespace NetWork {
void on_write(bufferevent* bev, void* arg);
void on_event(bufferevent* bev, short events, void* arg);
void on_timer(evutil_socket_t sock, short events, void* arg);
}  // namespace NetWork

struct ListenerCtx {
  char addr[NetWork::kAddrChars + 1];
  uint32_t port;
  int32_t id;
  evutil_socket_t sock;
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
  ~ListenerCtx();
  void* user;
  CNetWork* engine;
  AcceptCallback on_accept;
  CloseCallback on_close;
  ReadCallback on_read;
};

struct ConnectorCtx {
  char addr[NetWork::kAddrChars + 1];
  uint32_t port;
  int32_t id;
  int32_t status;
  evutil_socket_t sock;
  // Owns `sock` (close-on-free). It writes, connects and reports write
  // errors; reading is `read_event`'s.
  NetWork::BufferEventPtr bev;
  // Readiness of `sock` for NetWork::on_read, made once the connection is
  // established. Declared after `bev` so it leaves the event base before
  // the socket closes.
  NetWork::EventPtr read_event;
  void* user;
  CNetWork* engine;
  ConnectCallback on_connect;
  CloseCallback on_close;
  ReadCallback on_read;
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
