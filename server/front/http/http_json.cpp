/*
 * Builds a Json::Value tree for each reply or stream event and turns it into text in one place,
 * Document. The document functions return that text with its final line feed, while Event takes
 * the feed off and wraps the rest in the stream's framing. AttrOf and ChangeEvent share ValueOf,
 * so an attribute has the same type name and value form in an object's document and in a live
 * change. The feed's char pointers pass through Text before they reach the tree.
 */
#include "server/front/http/http_json.h"

#include "base/json_text.h"
#include "interface/attr_types.h"
#include "server/core/server_state.h"

namespace http_json {

namespace {

// Json::Value cannot be built from a null char pointer, so a missing text becomes an empty JSON
// string.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The blank line at the end is what closes an event for the reader, and `data` must stay on one
// line: a raw line feed inside it would start a new field. `name` goes out unescaped, so callers
// pass plain literals.
std::string Event(const char* name, const Json::Value& data) {
  std::string text = Document(data);
  // The helper ends a document with a line feed, and escapes any inside.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return std::string("event: ") + name + "\ndata: " + text + "\n\n";
}

}  // namespace

Json::Value ValueOf(const FeedChange& value) {
  switch (value.type) {
    case VTYPE_INT:
      return Json::Value(value.int_value);
    case VTYPE_INT64:
      return Json::Value(static_cast<Json::Int64>(value.int64_value));
    case VTYPE_FLOAT:
      // Widening is exact, so a float holding 0.1 enters the tree as about 0.100000001490116.
      return Json::Value(static_cast<double>(value.float_value));
    case VTYPE_STRING:
      return Json::Value(Text(value.text_value));
    default:
      return Json::Value();
  }
}

std::string Document(const Json::Value& value) { return json_text::CompactText(value); }

// Holds a selection of the figures: the connection, process and MQTT ones are left to the metrics
// text.
std::string StateDocument(const HttpFigures& f) {
  Json::Value doc(Json::objectValue);
  doc["uptime_ms"] = Json::UInt64(f.uptime_ms);
  doc["state"] = StateName(f.state);
  doc["lines"] = static_cast<int>(f.lines.size());
  doc["clients"] = f.clients;
  doc["timers"] = f.timers;
  doc["requests"] = Json::UInt64(f.requests);
  doc["bytes_in"] = Json::UInt64(f.bytes_in);
  doc["bytes_out"] = Json::UInt64(f.bytes_out);
  doc["writer_queued_bytes"] = Json::UInt64(f.writer_queued_bytes);
  doc["writer_dropped"] = Json::UInt64(f.writer_dropped);
  doc["feed_changes"] = Json::UInt64(f.feed_changes);
  doc["feed_delivered"] = Json::UInt64(f.feed_delivered);
  doc["feed_coalesced"] = Json::UInt64(f.feed_coalesced);
  doc["http_streams"] = Json::UInt64(f.http_streams);
  return Document(doc);
}

std::string LinesDocument(const HttpFigures& f) {
  Json::Value lines(Json::arrayValue);
  for (const auto& line : f.lines) {
    Json::Value entry(Json::objectValue);
    entry["id"] = line.first;
    entry["objects"] = line.second;
    lines.append(entry);
  }
  Json::Value doc(Json::objectValue);
  doc["lines"] = lines;
  return Document(doc);
}

// `total` and `offset` are passed through unchecked; the caller keeps them in step with `objects`.
// With total 2500 and offset 1000, `objects` is the page that starts at the 1001st object.
std::string ObjectsDocument(int line_id, int total, int offset,
                            const std::vector<ObjectEntry>& objects) {
  Json::Value list(Json::arrayValue);
  for (const ObjectEntry& object : objects) {
    Json::Value entry(Json::objectValue);
    entry["name"] = object.name;
    entry["class"] = object.class_name;
    list.append(entry);
  }
  Json::Value doc(Json::objectValue);
  doc["line"] = line_id;
  doc["total"] = total;
  doc["offset"] = offset;
  doc["objects"] = list;
  return Document(doc);
}

Json::Value AttrOf(const FeedChange& value) {
  Json::Value attr(Json::objectValue);
  attr["name"] = Text(value.attr);
  attr["type"] = AttrTypeName(value.type);
  attr["value"] = ValueOf(value);
  return attr;
}

std::string ObjectDocument(const std::string& name, const std::string& class_name, int line_id,
                           const Json::Value& attrs) {
  Json::Value doc(Json::objectValue);
  doc["name"] = name;
  doc["class"] = class_name;
  doc["line"] = line_id;
  // A default Json::Value is null, so an object without attributes still gets [] here and readers
  // can loop over "attrs" without a test.
  doc["attrs"] = attrs.isArray() ? attrs : Json::Value(Json::arrayValue);
  return Document(doc);
}

std::string ChangeEvent(const FeedChange& change) {
  Json::Value data(Json::objectValue);
  data["line"] = change.line_id;
  data["object"] = Text(change.object);
  switch (change.kind) {
    case kFeedValue:
      data["attr"] = Text(change.attr);
      data["type"] = AttrTypeName(change.type);
      data["value"] = ValueOf(change);
      return Event("value", data);
    case kFeedObject:
      data["class"] = Text(change.class_name);
      return Event("object", data);
    case kFeedGone:
      return Event("gone", data);
    // The empty string means there is nothing to send, so a caller must not take it for an event.
    default:
      return std::string();
  }
}

std::string StateEvent(int state) {
  Json::Value data(Json::objectValue);
  data["state"] = StateName(state);
  return Event("state", data);
}

}  // namespace http_json
