// The publisher's topics and payloads: pure functions over names, values and
// figures.
// A name becomes one topic level: '/', '+', '#' and '%' are written as %2F,
// %2B, %23 and %25, so a name never splits a level or makes a wildcard.
// Thread: any (no shared state).
#pragma once

#include <cstdint>
#include <string>

#include "interface/i_logic_feed.h"

class ILogicInfo;

namespace mqtt_text {

std::string Level(const std::string& name);
// <prefix>/<line>/<object>
std::string ObjectTopic(const std::string& prefix, int line_id, const std::string& object);
// <prefix>/<line>/<object>/<attr>
std::string AttrTopic(const std::string& prefix, int line_id, const std::string& object,
                      const std::string& attr);
// The value as geti, getf and gets print it.
std::string ValueText(const FeedChange& value);

// The publisher's own figures.
struct Figures {
  bool connected = false;
  uint64_t published = 0;
  uint64_t coalesced = 0;
  uint64_t dropped = 0;
};
// The info figures as one JSON document.
std::string InfoDocument(ILogicInfo& info, const Figures& figures);

}  // namespace mqtt_text
