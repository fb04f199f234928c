// The console's side of the server's change feed: the sub, unsub, list and
// attrs commands, and the entry that turns each change into an EVENT line
// for its subscriber. A client's feed id is its conn_id.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interface/attr_types.h"
#include "interface/i_logic_feed.h"
#include "interface/i_logic_info.h"
#include "logic/console/command_line.h"
#include "logic/console/console.h"

namespace {

constexpr const char* kAll = "*";

std::string NotOffered(const char* command) {
  return std::string("ERR ") + command + " not offered by this server";
}

// Why no object has the name: before any line is loaded every object
// command says so, as the getters do.
std::string NoObject(ILogicCore* core, const char* command) {
  ILogicInfo* info = QueryLogicInfo(core);
  const bool no_line = info != nullptr && info->GetLineCount() == 0;
  return std::string("ERR ") + command + (no_line ? " no line loaded" : " no such object");
}

// Appends the value as geti, getf and gets print it; a text within a word
// (`word`) has its blanks escaped too.
void AppendValue(std::string* out, const FeedChange& value, bool word) {
  switch (value.type) {
    case VTYPE_INT:
      *out += std::to_string(value.int_value);
      break;
    case VTYPE_INT64:
      *out += std::to_string(value.int64_value);
      break;
    case VTYPE_FLOAT: {
      char text[64];
      std::snprintf(text, sizeof(text), "%g", static_cast<double>(value.float_value));
      *out += text;
      break;
    }
    case VTYPE_STRING:
      CConsole::AppendEscaped(out, value.text_value, word);
      break;
    default:
      break;
  }
}

void AppendWord(std::string* out, const char* text) {
  *out += ' ';
  CConsole::AppendEscaped(out, text, true);
}

// The EVENT line of a change in `line`; false for a kind this console does
// not know.
bool EventLine(const FeedChange& change, std::string* line) {
  line->clear();
  switch (change.kind) {
    case kFeedValue:
      *line += "EVENT value";
      AppendWord(line, change.object);
      AppendWord(line, change.attr);
      // The value is the rest of the line: blanks in it stay as they are.
      *line += ' ';
      AppendValue(line, change, false);
      return true;
    case kFeedObject:
      *line += "EVENT object";
      AppendWord(line, change.object);
      AppendWord(line, change.class_name);
      return true;
    case kFeedGone:
      *line += "EVENT gone";
      AppendWord(line, change.object);
      return true;
    default:
      return false;
  }
}

// Browsing gathers the items, then writes the count in front of them.
struct Items {
  int count = 0;
  std::string words;
};

void AddObject(void* context, const char* name, const char* class_name) {
  Items* items = static_cast<Items*>(context);
  ++items->count;
  AppendWord(&items->words, name);
  AppendWord(&items->words, class_name);
}

void AddAttr(void* context, const FeedChange* value) {
  Items* items = static_cast<Items*>(context);
  ++items->count;
  AppendWord(&items->words, value->attr);
  items->words += ' ';
  items->words += AttrTypeName(value->type);
  items->words += '=';
  AppendValue(&items->words, *value, true);
}

unsigned long long FeedId(int conn_id) { return static_cast<unsigned long long>(conn_id); }

}  // namespace

ILogicFeed* CConsole::Feed(ILogicCore* core) {
  ILogicFeed* feed = QueryLogicFeed(core);
  if (feed != nullptr && (feed != feed_ || core != feed_core_)) {
    feed->SetEntry(&CConsole::OnFeedChange, this);
    feed_ = feed;
    feed_core_ = core;
  }
  return feed;
}

void CConsole::OnFeedChange(void* context, unsigned long long id, const FeedChange* change) {
  if (context != nullptr && change != nullptr)
    static_cast<CConsole*>(context)->Deliver(id, *change);
}

void CConsole::Deliver(unsigned long long id, const FeedChange& change) {
  // Ids are conn_ids; anything else did not come from this console.
  if (id > static_cast<unsigned long long>(INT32_MAX) || feed_core_ == nullptr) return;
  const int conn_id = static_cast<int>(id);
  if (subscribers_.count(conn_id) == 0) return;
  if (EventLine(change, &event_line_)) {
    feed_core_->SendMsgToClient(conn_id, event_line_.data(), static_cast<int>(event_line_.size()));
  }
}

void CConsole::EndSubscriptions(int conn_id) {
  if (subscribers_.erase(conn_id) == 0 || feed_ == nullptr) return;
  feed_->UnsubscribeAll(FeedId(conn_id));
  feed_->BindClient(FeedId(conn_id), -1);
}

bool CConsole::Sub(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply) {
  std::string object;
  if (!args.Word(&object)) return false;
  std::vector<std::string> attrs;
  for (std::string attr; args.Word(&attr);) attrs.push_back(attr);
  if (object == kAll && !attrs.empty()) return false;
  ILogicFeed* feed = Feed(core);
  if (feed == nullptr) {
    *reply = NotOffered("sub");
    return true;
  }
  // Tied before the first values are queued, so a client that does not
  // read holds back even those.
  if (subscribers_.insert(conn_id).second) feed->BindClient(FeedId(conn_id), conn_id);
  std::vector<const char*> names;
  for (const std::string& attr : attrs) names.push_back(attr.c_str());
  int bad = -1;
  const int result = object == kAll ? feed->SubscribeAll(FeedId(conn_id))
                                    : feed->Subscribe(FeedId(conn_id), object.c_str(), names.data(),
                                                      static_cast<int>(names.size()), &bad);
  if (result == kFeedSubscribed) {
    *reply = "OK";
  } else if (result == kFeedNoObject) {
    *reply = NoObject(core, "sub");
  } else if (result == kFeedNoAttribute) {
    const bool known = bad >= 0 && bad < static_cast<int>(attrs.size());
    *reply = "ERR sub no such attribute" + (known ? " " + Escape(attrs[bad]) : std::string());
  } else {
    *reply = "ERR sub failed";
  }
  return true;
}

bool CConsole::Unsub(ILogicCore* core, int conn_id, CCommandLine& args, std::string* reply) {
  std::string object;
  if (!args.Word(&object) || !args.AtEnd()) return false;
  ILogicFeed* feed = Feed(core);
  if (feed == nullptr) {
    *reply = NotOffered("unsub");
  } else {
    const bool ok =
        subscribers_.count(conn_id) != 0 && feed->Unsubscribe(FeedId(conn_id), object.c_str());
    *reply = ok ? "OK" : "ERR unsub not subscribed";
  }
  return true;
}

bool CConsole::List(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string prefix;
  args.Word(&prefix);
  if (!args.AtEnd()) return false;
  ILogicFeed* feed = Feed(core);
  if (feed == nullptr) {
    *reply = NotOffered("list");
    return true;
  }
  Items items;
  feed->ListObjects(prefix.c_str(), &AddObject, &items);
  *reply = "OK " + std::to_string(items.count) + items.words;
  return true;
}

bool CConsole::Attrs(ILogicCore* core, int, CCommandLine& args, std::string* reply) {
  std::string object;
  if (!args.Word(&object) || !args.AtEnd()) return false;
  ILogicFeed* feed = Feed(core);
  if (feed == nullptr) {
    *reply = NotOffered("attrs");
    return true;
  }
  Items items;
  if (feed->ListAttrs(object.c_str(), &AddAttr, &items) < 0) {
    *reply = NoObject(core, "attrs");
  } else {
    *reply = "OK " + std::to_string(items.count) + items.words;
  }
  return true;
}
