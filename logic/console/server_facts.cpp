/*
 * Builds the text that the console answers with: one status line, and short reasons for calls that
 * failed. The reasons are worked out by asking the server again through its core and info
 * interfaces. AttrFailure starts from ObjectFailure's answer and CreateFailure reads the
 * configuration through ConfigId. Nothing is kept between calls, so a reason describes the server
 * as it is when asked.
 */
#include "logic/console/server_facts.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "interface/attr_types.h"
#include "rapidxml/rapidxml.hpp"

namespace console_facts {

namespace {

// The server's state names, with the blank of "not ready" joined so every
// pair of the line stays one word.
const char* StateWord(int state) {
  // A number outside 0 to 3 still yields a word, so the status line never has a pair without a
  // value.
  switch (state) {
    case 0:
      return "unknown";
    case 1:
      return "not_ready";
    case 2:
      return "OPEN";
    case 3:
      return "close";
    default:
      return "invalid";
  }
}

// The article is part of the phrase because AttrFailure sets it between "not " and " attribute".
// Any type without a case of its own reads as a string.
const char* TypeWord(int type) {
  switch (type) {
    case VTYPE_INT:
      return "an int";
    case VTYPE_INT64:
      return "an int64";
    case VTYPE_FLOAT:
      return "a float";
    default:
      return "a string";
  }
}

// GetAttrType's answer when no object has the name.
constexpr int kNoObject = -2;

}  // namespace

std::string InfoLine(ILogicInfo& info) {
  std::string lines, objects;
  const int count = info.GetLineCount();
  for (int i = 0; i < count; ++i) {
    const int id = info.GetLineIdAt(i);
    const std::string sep = i == 0 ? "" : ",";
    lines += sep + std::to_string(id);
    objects += sep + std::to_string(id) + ":" + std::to_string(info.GetObjectCount(id));
  }
  const char* writer = info.GetWriterFigures();
  // The writer's text is appended as it comes, so null or empty must add no blank either.
  const std::string writer_words =
      writer != nullptr && writer[0] != '\0' ? std::string(" ") + writer : std::string();
  std::string line = "uptime_ms=" + std::to_string(info.GetUptimeMs()) +
                     " state=" + StateWord(info.GetState()) + " lines=" + lines +
                     " objects=" + objects + " clients=" + std::to_string(info.GetClientCount()) +
                     " timers=" + std::to_string(info.GetTimerCount()) +
                     " requests=" + std::to_string(info.GetRequestCount()) +
                     " bytes_in=" + std::to_string(info.GetBytesIn()) +
                     " bytes_out=" + std::to_string(info.GetBytesOut()) +
                     " writer_queued=" + std::to_string(info.GetWriterQueuedBytes()) +
                     " writer_dropped=" + std::to_string(info.GetWriterDroppedRecords()) +
                     " feed_changes=" + std::to_string(info.GetFeedChanges()) +
                     " feed_delivered=" + std::to_string(info.GetFeedDelivered()) +
                     " feed_coalesced=" + std::to_string(info.GetFeedCoalesced()) + writer_words;
  int connected = 0;
  unsigned long long published = 0, coalesced = 0, dropped = 0;
  // The mqtt pairs appear only when the call returns true; otherwise they are left out rather than
  // shown as zeros.
  if (info.GetMqttFigures(&connected, &published, &coalesced, &dropped)) {
    line += " mqtt_connected=" + std::to_string(connected) +
            " mqtt_published=" + std::to_string(published) +
            " mqtt_coalesced=" + std::to_string(coalesced) +
            " mqtt_dropped=" + std::to_string(dropped);
  }
  return line;
}

// The line count is tested first, because otherwise the lookup would blame the name. Without
// `info` that test is skipped and only the name is checked.
std::string ObjectFailure(ILogicCore* core, ILogicInfo* info, const std::string& name) {
  if (info != nullptr && info->GetLineCount() == 0) return "no line loaded";
  if (core->GetLineId(name.c_str()) < 0) return "no such object";
  return "";
}

// The first cause that holds is the one reported, so the order of the tests decides the answer
// when several apply.
std::string CreateFailure(ILogicCore* core, ILogicInfo* info, const std::string& config,
                          const std::string& name) {
  if (info != nullptr && info->GetLineCount() == 0) return "no line loaded";
  if (!name.empty() && core->GetLineId(name.c_str()) >= 0) return "name in use";
  std::string path = core->GetResourcePath() != nullptr ? core->GetResourcePath() : "";
  // Adds the slash only where it is missing: "/res" and "/res/" both lead to "/res/a.xml". An
  // empty resource path leaves `config` as it was given.
  if (!path.empty() && path.back() != '/') path += '/';
  path += config;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "no such configuration";
  // Without a name the object takes the configuration's ID.
  if (name.empty()) {
    const std::string id = ConfigId(path);
    if (!id.empty() && core->GetLineId(id.c_str()) >= 0) return "name in use";
  }
  return "";
}

std::string ConfigId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives no characters, which ends as a document without a root and
  // so an empty ID.
  std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rapidxml needs zero-terminated text and parses it in place. The nodes point into `text`, so it
  // must outlive them; `id` is a copy.
  text.push_back('\0');
  std::string id;
  try {
    rapidxml::xml_document<char> doc;
    doc.parse<rapidxml::parse_default>(text.data());
    const rapidxml::xml_node<char>* root = doc.first_node();
    if (root == nullptr) return "";
    // The server takes the last Property element that has an ID.
    for (auto* node = root->first_node("Property"); node != nullptr;
         node = node->next_sibling("Property")) {
      const rapidxml::xml_attribute<char>* attr = node->first_attribute("ID");
      // An empty ID does not replace an earlier one: the IDs "A", "B" and "" in turn give "B".
      if (attr != nullptr && attr->value_size() > 0) id.assign(attr->value(), attr->value_size());
    }
  } catch (const rapidxml::parse_error&) {
    return "";
  }
  return id;
}

std::string AttrFailure(ILogicCore* core, ILogicInfo* info, const std::string& name,
                        const std::string& attr, int type) {
  std::string why = ObjectFailure(core, info, name);
  // Without `info` the attribute cannot be looked up, so an empty reason is returned.
  if (!why.empty() || info == nullptr) return why;
  const int actual = info->GetAttrType(name.c_str(), attr.c_str());
  if (actual == kNoObject) return "no such object";
  if (actual == VTYPE_UNKNOWN) return "no such attribute";
  // Names the type that was asked for, not the actual one: VTYPE_INT asked of a float attribute
  // gives "not an int attribute".
  if (actual != type) return std::string("not ") + TypeWord(type) + " attribute";
  return "";
}

}  // namespace console_facts
