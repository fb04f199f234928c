// The HTTP front's texts on their own: query parameters and path segments,
// the numbers they hold, the JSON documents and events, and the metrics.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/json_text.h"
#include "interface/attr_types.h"
#include "server/core/server_state.h"
#include "server/front/http/http_json.h"
#include "server/front/http/http_metrics.h"
#include "server/front/http/http_query.h"

namespace {

FeedChange Value(const char* attr, int type) {
  return FeedChange{kFeedValue, 1, "press1", attr, "", type, 0, 0, 0.0f, ""};
}

TEST(HttpQuery, DecodesOrRefuses) {
  const struct {
    const char* text;
    bool plus_is_blank;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"press1", false, true, "press1"}, {"pre%73s1", false, true, "press1"},
      {"a%2Fb", false, true, "a/b"},     {"%e4%b8%ad", false, true, "\xe4\xb8\xad"},
      {"a+b", false, true, "a+b"},       {"a+b", true, true, "a b"},
      {"%", false, false, ""},           {"%4", false, false, ""},
      {"%zz", false, false, ""},         {"a%00b", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(http_query::Decode(c.text, c.plus_is_blank, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.text;
    }
  }
}

TEST(HttpQuery, ParametersAreDecodedAndTheLastOneWins) {
  std::map<std::string, std::string> params;
  ASSERT_TRUE(http_query::Parse("line=1&prefix=big+pr%65ss&&flag&line=2", &params));
  EXPECT_EQ(params, (std::map<std::string, std::string>{
                        {"line", "2"}, {"prefix", "big press"}, {"flag", ""}}));
  ASSERT_TRUE(http_query::Parse(nullptr, &params));
  EXPECT_TRUE(params.empty());
  EXPECT_FALSE(http_query::Parse("line=%zz", &params));
  EXPECT_FALSE(http_query::Parse("li%00ne=1", &params));
}

TEST(HttpQuery, CountsAreDecimalDigitsOnly) {
  const struct {
    const char* text;
    int max;
    bool ok;
    int value;
  } cases[] = {
      {"0", 10, true, 0},
      {"7", 10, true, 7},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1.5", 10, false, 0},
      {"0x1", 10, false, 0},
      {"1e3", 5000, false, 0},
      {"999999999", 999999999, true, 999999999},
      {"1000000000", 999999999, false, 0},
  };
  for (const auto& c : cases) {
    int value = -1;
    EXPECT_EQ(http_query::ParseCount(c.text, c.max, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(HttpJson, ValuesKeepTheirTypes) {
  FeedChange i = Value("Power", VTYPE_INT);
  i.int_value = -75;
  FeedChange l = Value("RunSeconds", VTYPE_INT64);
  l.int64_value = 12345678901LL;
  FeedChange f = Value("Rate", VTYPE_FLOAT);
  f.float_value = 2.5f;
  FeedChange s = Value("Name", VTYPE_STRING);
  s.text_value = "Big \"press\"";
  const struct {
    const FeedChange* value;
    const char* text;
  } cases[] = {
      {&i, "{\"attr\":\"Power\",\"line\":1,\"object\":\"press1\",\"type\":\"int\",\"value\":-75}"},
      {&l,
       "{\"attr\":\"RunSeconds\",\"line\":1,\"object\":\"press1\",\"type\":\"int64\","
       "\"value\":12345678901}"},
      {&f, "{\"attr\":\"Rate\",\"line\":1,\"object\":\"press1\",\"type\":\"float\",\"value\":2.5}"},
      {&s,
       "{\"attr\":\"Name\",\"line\":1,\"object\":\"press1\",\"type\":\"string\","
       "\"value\":\"Big \\\"press\\\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_json::ChangeEvent(*c.value),
              std::string("event: value\ndata: ") + c.text + "\n\n");
  }
}

TEST(HttpJson, ObjectsComeAndGoAsEvents) {
  FeedChange made{kFeedObject, 2, "press2", "", "Machine", 0, 0, 0, 0.0f, ""};
  FeedChange gone{kFeedGone, 2, "press2", "", "", 0, 0, 0, 0.0f, ""};
  EXPECT_EQ(http_json::ChangeEvent(made),
            "event: object\ndata: {\"class\":\"Machine\",\"line\":2,\"object\":\"press2\"}\n\n");
  EXPECT_EQ(http_json::ChangeEvent(gone),
            "event: gone\ndata: {\"line\":2,\"object\":\"press2\"}\n\n");
  EXPECT_EQ(http_json::StateEvent(kStateNotReady),
            "event: state\ndata: {\"state\":\"not ready\"}\n\n");
}

// Whatever bytes an object holds, the document parses and a line feed never
// ends an event's data early.
TEST(HttpJson, TextsThatAreNotUtf8StayValidJson) {
  const std::string texts[] = {"caf\xc3\xa9", "x\xff\xfey",   "\xd6\xd0\xce\xc4",
                               "\xc3",        "two\nlines\r", std::string("nul\0in", 6)};
  for (const std::string& text : texts) {
    FeedChange s = Value("Name", VTYPE_STRING);
    s.text_value = text.c_str();
    Json::Value attrs(Json::arrayValue);
    attrs.append(http_json::AttrOf(s));
    const std::string doc = http_json::ObjectDocument(text, "Machine", 1, attrs);
    Json::Value parsed;
    EXPECT_TRUE(json_text::ParseObject(doc, &parsed)) << doc;
    for (unsigned char c : doc.substr(0, doc.size() - 1)) EXPECT_LT(c, 0x80) << doc;
    const std::string event = http_json::ChangeEvent(s);
    EXPECT_EQ(event.find('\n'), event.find("\ndata: ")) << event;
    EXPECT_EQ(event.find('\n', event.find("\ndata: ") + 1), event.size() - 2) << event;
  }
}

TEST(HttpJson, DocumentsOfTheApi) {
  HttpFigures f;
  f.uptime_ms = 1234;
  f.state = kStateOpen;
  f.lines = {{1, 3}, {4, 0}};
  f.clients = 2;
  f.timers = 1;
  f.requests = 10;
  f.bytes_in = 100;
  f.bytes_out = 200;
  f.writer_queued_bytes = 5;
  f.writer_dropped = 6;
  f.feed_changes = 7;
  f.feed_delivered = 8;
  f.feed_coalesced = 9;
  f.http_streams = 3;
  EXPECT_EQ(http_json::StateDocument(f),
            "{\"bytes_in\":100,\"bytes_out\":200,\"clients\":2,\"feed_changes\":7,"
            "\"feed_coalesced\":9,\"feed_delivered\":8,\"http_streams\":3,\"lines\":2,"
            "\"requests\":10,\"state\":\"OPEN\",\"timers\":1,\"uptime_ms\":1234,"
            "\"writer_dropped\":6,\"writer_queued_bytes\":5}\n");
  EXPECT_EQ(http_json::LinesDocument(f),
            "{\"lines\":[{\"id\":1,\"objects\":3},{\"id\":4,\"objects\":0}]}\n");
  EXPECT_EQ(http_json::ObjectsDocument(1, 3, 1, {{"old1", "Machine"}}),
            "{\"line\":1,\"objects\":[{\"class\":\"Machine\",\"name\":\"old1\"}],\"offset\":1,"
            "\"total\":3}\n");
  EXPECT_EQ(http_json::ObjectsDocument(1, 0, 0, {}),
            "{\"line\":1,\"objects\":[],\"offset\":0,\"total\":0}\n");
}

// Every sample has its HELP and TYPE; counters end in _total and nothing
// else does; every name is the workshop's.
TEST(HttpMetrics, EachFamilyIsDeclaredOnce) {
  HttpFigures f;
  f.state = kStateNotReady;
  f.lines = {{1, 3}};
  f.uptime_ms = 61005;
  http_metrics::ReadProcess(&f);
  EXPECT_GT(f.resident_bytes, 0);
  EXPECT_GT(f.open_fds, 2);
  const std::string text = http_metrics::Text(f);
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::istringstream words(line);
    std::string first, name, type;
    words >> first;
    if (first == "#") {
      words >> type >> name;
      if (type == "HELP") {
        EXPECT_TRUE(helped.insert(name).second) << name;
      }
      if (type == "TYPE") {
        std::string kind;
        words >> kind;
        EXPECT_TRUE(types.emplace(name, kind).second) << name;
        const bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
        EXPECT_EQ(kind == "counter", total) << name;
      }
      continue;
    }
    name = first.substr(0, first.find('{'));
    EXPECT_EQ(name.rfind("workshop_", 0), 0u) << line;
    EXPECT_EQ(types.count(name), 1u) << line;
    EXPECT_EQ(helped.count(name), 1u) << line;
  }
  EXPECT_NE(text.find("\nworkshop_uptime_seconds 61.005\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nworkshop_state{state=\"not ready\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nworkshop_state{state=\"OPEN\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nworkshop_line_objects{line=\"1\"} 3\n"), std::string::npos);
}

}  // namespace
