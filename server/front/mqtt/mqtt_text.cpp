/*
 * Builds topic strings and payload texts for publishing. An attribute's topic extends its object's
 * topic, and both pass names through Level but take the prefix as it is, so a prefix may itself
 * span several levels. Values become plain text chosen by their type tag, while the info document
 * joins the logic's counters with the publisher's own figures.
 */
#include "server/front/mqtt/mqtt_text.h"

#include <json/json.h>

#include <cstdio>

#include "base/json_text.h"
#include "interface/attr_types.h"
#include "interface/i_logic_info.h"
#include "server/core/server_state.h"

namespace mqtt_text {

std::string Level(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case '+':
        out += "%2B";
        break;
      case '#':
        out += "%23";
        break;
      // Escaping the escape sign keeps different names on different topics: "a/b" gives "a%2Fb",
      // while a name that already reads "a%2Fb" gives "a%252Fb".
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ObjectTopic(const std::string& prefix, int line_id, const std::string& object) {
  return prefix + '/' + std::to_string(line_id) + '/' + Level(object);
}

std::string AttrTopic(const std::string& prefix, int line_id, const std::string& object,
                      const std::string& attr) {
  return ObjectTopic(prefix, line_id, object) + '/' + Level(attr);
}

std::string ValueText(const FeedChange& value) {
  switch (value.type) {
    case VTYPE_INT:
      return std::to_string(value.int_value);
    case VTYPE_INT64:
      return std::to_string(value.int64_value);
    case VTYPE_FLOAT: {
      char text[64];
      // Six significant digits at most, trailing zeros dropped: 0.5 gives "0.5", 1234567 gives
      // "1.23457e+06".
      std::snprintf(text, sizeof(text), "%g", static_cast<double>(value.float_value));
      return text;
    }
    case VTYPE_STRING:
      // A null text becomes an empty one, since a std::string must not be built from a null
      // pointer.
      return value.text_value != nullptr ? value.text_value : "";
    default:
      return "";
  }
}

std::string InfoDocument(ILogicInfo& info, const Figures& figures) {
  Json::Value doc(Json::objectValue);
  doc["uptime_ms"] = Json::UInt64(info.GetUptimeMs());
  doc["state"] = StateName(info.GetState());
  // Made an object from the start, so a server without lines reports {} and not null.
  Json::Value lines(Json::objectValue);
  const int count = info.GetLineCount();
  for (int i = 0; i < count; ++i) {
    const int id = info.GetLineIdAt(i);
    lines[std::to_string(id)] = info.GetObjectCount(id);
  }
  doc["objects"] = lines;
  doc["clients"] = info.GetClientCount();
  doc["timers"] = info.GetTimerCount();
  doc["requests"] = Json::UInt64(info.GetRequestCount());
  doc["bytes_in"] = Json::UInt64(info.GetBytesIn());
  doc["bytes_out"] = Json::UInt64(info.GetBytesOut());
  doc["writer_queued"] = Json::UInt64(info.GetWriterQueuedBytes());
  doc["writer_dropped"] = Json::UInt64(info.GetWriterDroppedRecords());
  doc["feed_changes"] = Json::UInt64(info.GetFeedChanges());
  doc["feed_delivered"] = Json::UInt64(info.GetFeedDelivered());
  doc["feed_coalesced"] = Json::UInt64(info.GetFeedCoalesced());
  doc["mqtt_connected"] = figures.connected ? 1 : 0;
  doc["mqtt_published"] = Json::UInt64(figures.published);
  doc["mqtt_coalesced"] = Json::UInt64(figures.coalesced);
  doc["mqtt_dropped"] = Json::UInt64(figures.dropped);
  // Line ends after the document are cut below, so the payload stops at its closing brace.
  std::string text = json_text::CompactText(doc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace mqtt_text
