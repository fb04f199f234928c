// The HTTP front's JSON documents and event-stream events, written with the
// project's JSON helper: non-ASCII text leaves as \u escapes and bytes that
// are not UTF-8 as U+FFFD, so every document is valid JSON whatever the
// objects hold. Pure functions over figures and values.
// Thread: any (no shared state).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "interface/i_logic_feed.h"

// What /api/state and /metrics report.
struct HttpFigures {
  uint64_t uptime_ms = 0;
  int state = 0;
  // (line id, objects on it), in id order.
  std::vector<std::pair<int, int>> lines;
  int clients = 0;
  int timers = 0;
  uint64_t requests = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t writer_queued_bytes = 0;
  uint64_t writer_dropped = 0;
  uint64_t order_ids = 0;
  uint64_t feed_changes = 0;
  uint64_t feed_delivered = 0;
  uint64_t feed_coalesced = 0;
  // The HTTP port's own.
  uint64_t http_connections = 0;
  uint64_t http_requests = 0;
  uint64_t http_refused = 0;
  uint64_t http_streams = 0;
  uint64_t http_streams_dropped = 0;
  uint64_t http_stream_queued_bytes = 0;
  // The MQTT publisher's, when the server has one.
  bool mqtt = false;
  uint64_t mqtt_connected = 0;
  uint64_t mqtt_published = 0;
  uint64_t mqtt_coalesced = 0;
  uint64_t mqtt_dropped = 0;
  // The process: resident memory and open descriptors (-1: unknown).
  int64_t resident_bytes = -1;
  int64_t open_fds = -1;
};

namespace http_json {

// The value of an attribute as JSON: a number or a text; null for an
// unknown type.
Json::Value ValueOf(const FeedChange& value);

// The compact text of `value`, with its final line feed.
std::string Document(const Json::Value& value);

std::string StateDocument(const HttpFigures& figures);
std::string LinesDocument(const HttpFigures& figures);

// One object of a listing, and the listing of a line's objects.
struct ObjectEntry {
  std::string name;
  std::string class_name;
};
std::string ObjectsDocument(int line_id, int total, int offset,
                            const std::vector<ObjectEntry>& objects);
// One attribute of an object's document.
Json::Value AttrOf(const FeedChange& value);
std::string ObjectDocument(const std::string& name, const std::string& class_name, int line_id,
                           const Json::Value& attrs);

// Server-Sent Events: "event: <name>\ndata: <json>\n\n". A change of the
// feed (value, object or gone); empty for a kind the stream does not show.
std::string ChangeEvent(const FeedChange& change);
std::string StateEvent(int state);
// A comment line, which readers ignore.
constexpr const char* kPing = ": ping\n\n";

}  // namespace http_json
