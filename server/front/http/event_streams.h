// The HTTP port's event streams (Server-Sent Events): each one follows every
// loaded line in the change feed from the moment it opens, and gets each
// change, each state change and a ping as events. A reader that does not
// keep up is held back through the feed (its changes wait there, coalesced,
// while its unsent output passes kStreamReadyBytes) and closed once that
// output passes kStreamMaxBytes, or once its output made no progress for
// the timeout. A reader that leaves is noticed at once: its socket is
// watched for the end while the reply goes on, and one that sends anything
// more is closed.
// Ownership: owned by the HTTP front; one record per open stream. The
// connections and their requests are the HTTP server's.
// Thread: the main thread only.
#pragma once

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "server/feed/change_feed.h"
#include "tools/unique_handle.h"

struct evhttp_connection;
struct evhttp_request;

class CEventStreams final : public IFeedConsumer {
 public:
  // The server's are in http_limits.
  struct Limits {
    size_t max_streams;
    // Unsent output past which a stream's changes wait in the feed.
    size_t ready_bytes;
    // Unsent output past which a stream is closed.
    size_t max_bytes;
  };

  CEventStreams(CChangeFeed* feed, const Limits& limits);
  ~CEventStreams();
  CEventStreams(const CEventStreams&) = delete;
  CEventStreams& operator=(const CEventStreams&) = delete;

  // `timeout_s`: how long a stream's output may make no progress.
  bool Start(event_base* base, int timeout_s);

  // Sends the reply's head and follows the feed for a new stream on
  // `request`; its id, or 0 when max_streams are open already.
  uint64_t Open(evhttp_request* request);
  // The stream's connection is going: nothing more is written to it.
  void OnClosed(uint64_t id);
  // Every poll of the state: a state event when it changed, a ping when one
  // is due.
  void Tick(int state, int elapsed_ms);
  // Forgets the streams left without writing to them (at the end, once
  // their connections are gone).
  void Forget();

  size_t open() const { return streams_.size(); }
  uint64_t dropped() const { return dropped_; }
  // Unsent output over all streams.
  size_t QueuedBytes() const;

  // IFeedConsumer.
  void OnChange(uint64_t id, const FeedChange& change) override;
  bool Ready(uint64_t id) override;

 private:
  struct Stream {
    CEventStreams* owner = nullptr;
    uint64_t id = 0;
    evhttp_request* request = nullptr;
    evhttp_connection* connection = nullptr;
    UniqueHandle<event, event_free> watch;
  };

  static size_t Unsent(const Stream& stream);
  // Writes `text` as one piece of the reply; false when the stream was
  // closed for its unsent output (the record is gone then).
  bool Write(Stream* stream, const std::string& text);
  void Broadcast(const std::string& text);
  // The event's text, written once for all the streams that get the same
  // change (each stream follows the feed on its own, so the same change
  // comes once per stream).
  const std::string& TextOf(const FeedChange& change);
  void Close(Stream* stream);
  static void OnReadable(evutil_socket_t fd, short, void* stream);

  CChangeFeed* const feed_;
  const Limits limits_;
  event_base* base_ = nullptr;
  timeval timeout_{10, 0};
  std::map<uint64_t, std::unique_ptr<Stream>> streams_;
  // The reply pieces are built here; sending empties it.
  UniqueHandle<evbuffer, evbuffer_free> scratch_;
  // The texts of recent changes by their content; emptied when full.
  std::unordered_map<std::string, std::string> texts_;
  std::string key_;
  uint64_t next_id_ = 1;
  uint64_t dropped_ = 0;
  int last_state_ = -1;
  int since_ping_ms_ = 0;
};
