// The console with a server's change feed: the sub, unsub, list and attrs
// commands, the EVENT lines the feed's changes become and the client each
// reaches. This program exports GetLogicFeed and GetLogicInfo, as the server
// executable does; a test that sets no feed plays a server without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/attr_types.h"
#include "interface/i_logic_feed.h"
#include "interface/i_logic_info.h"
#include "logic/console/console.h"
#include "tests/console/fake_core.h"
#include "tests/console/fake_feed.h"
#include "tests/console/fake_info.h"

namespace {

// What the exported functions below hand the console: null plays a server without a feed or
// without info. The fixture points g_feed at its own feed for each test; g_info stays null unless
// a test sets it.
FakeFeed* g_feed = nullptr;
FakeInfo* g_info = nullptr;

}  // namespace

// Default visibility keeps the symbol exported even in a build that hides symbols by default. The
// pointer is read at the time of the call, so a test can swap or remove the feed after SetUp.
extern "C" __attribute__((visibility("default"))) ILogicFeed* GetLogicFeed(ILogicCore*) {
  return g_feed;
}
extern "C" __attribute__((visibility("default"))) ILogicInfo* GetLogicInfo(ILogicCore*) {
  return g_info;
}

namespace {

using Lines = std::vector<std::string>;

// SetUp accepts all three ids, using each as the port too. kIdle never subscribes, so whatever it
// received would be a fault in the routing.
constexpr int kClient = 1;
constexpr int kOther = 2;
constexpr int kIdle = 3;

// Names and texts with blanks, line breaks, backslashes and a tab.
std::vector<FakeFeed::Object> SampleObjects() {
  // The order counts: tests take press as objects[2], with Name as attrs[1] and Power as attrs[2].
  // 12345678901 does not fit in 32 bits, so a narrowed int64 would show; 0.25 and 1.5 are exact as
  // floats and print short.
  return {
      {"conv=1",
       "Conveyor belt",
       {{"Belt speed", VTYPE_FLOAT, 0, 0, 0.25f, ""},
        {"Log", VTYPE_STRING, 0, 0, 0, "x\r\ny\\z\tq w"}}},
      {"old lathe", "Machine", {{"Power", VTYPE_INT, 33, 0, 0, ""}}},
      {"press",
       "Machine",
       {{"ID", VTYPE_STRING, 0, 0, 0, "press"},
        {"Name", VTYPE_STRING, 0, 0, 0, "Hydraulic press"},
        {"Power", VTYPE_INT, 75, 0, 0, ""},
        {"Rate", VTYPE_FLOAT, 0, 0, 1.5f, ""},
        {"RunSeconds", VTYPE_INT64, 0, 12345678901LL, 0, ""},
        {"Note", VTYPE_STRING, 0, 0, 0, ""}}},
  };
}

// One console with three accepted clients over a fake feed that records its calls. Requests go in
// through Ask, changes through feed_.Deliver; the resulting EVENT lines are read from core_ and
// the feed's side from Calls() or feed_.calls.
class ConsoleFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_.objects = SampleObjects();
    g_feed = &feed_;
    for (int id : {kClient, kOther, kIdle}) console_.OnClientAccept(&core_, id, "127.0.0.1", id);
  }
  // Both pointers refer to objects that end with the test, so neither may be left for the next
  // one.
  void TearDown() override {
    g_feed = nullptr;
    g_info = nullptr;
  }

  // Execute returns the reply itself, so no reply has to be picked out of core_ among EVENT lines.
  // RequestTable takes the other way, through OnClientMsg.
  std::string Ask(int conn_id, const std::string& line) {
    return console_.Execute(&core_, conn_id, line);
  }
  // The feed's calls but its registration.
  Lines Calls() const {
    Lines calls;
    for (const std::string& call : feed_.calls) {
      if (call != "SetEntry") calls.push_back(call);
    }
    return calls;
  }

  FakeFeed feed_;
  FakeCore core_;
  CConsole console_;
};

// Each row gives a request, its one reply and the feed calls behind it. A sub ties the client
// before it subscribes, so even the refused "sub lathe" shows BindClient first; a usage error
// reaches the feed with nothing. Of several unknown attributes the first is named: Torque, not
// Speed.
TEST_F(ConsoleFeed, RequestTable) {
  const struct {
    const char* line;
    const char* reply;
    Lines calls;
  } cases[] = {
      {"sub press", "OK", {"BindClient 1 1", "Subscribe 1 [press]"}},
      {"sub  press  Power Rate ", "OK", {"BindClient 1 1", "Subscribe 1 [press] [Power] [Rate]"}},
      {"sub *", "OK", {"BindClient 1 1", "SubscribeAll 1"}},
      {"sub lathe", "ERR sub no such object", {"BindClient 1 1", "Subscribe 1 [lathe]"}},
      {"sub press Power Torque Speed",
       "ERR sub no such attribute Torque",
       {"BindClient 1 1", "Subscribe 1 [press] [Power] [Torque] [Speed]"}},
      // The name is echoed escaped, as an unknown command's word is.
      {"sub press Po\rwer",
       "ERR sub no such attribute Po\\rwer",
       {"BindClient 1 1", "Subscribe 1 [press] [Po\rwer]"}},
      {"sub * Power", "ERR sub usage: sub <object> [<attr> ...] | sub *", {}},
      {"sub", "ERR sub usage: sub <object> [<attr> ...] | sub *", {}},
      // A client that never subscribed is answered without asking the feed.
      {"unsub press", "ERR unsub not subscribed", {}},
      {"unsub", "ERR unsub usage: unsub <object> | unsub *", {}},
      {"unsub a b", "ERR unsub usage: unsub <object> | unsub *", {}},
      {"list", "OK 3 conv=1 Conveyor\\sbelt old\\slathe Machine press Machine", {"ListObjects []"}},
      {"list pr", "OK 1 press Machine", {"ListObjects [pr]"}},
      {"list zz", "OK 0", {"ListObjects [zz]"}},
      {"list a b", "ERR list usage: list [<prefix>]", {}},
      {"attrs press",
       "OK 6 ID string=press Name string=Hydraulic\\spress Power int=75 Rate float=1.5 "
       "RunSeconds int64=12345678901 Note string=",
       {"ListAttrs [press]"}},
      {"attrs conv=1",
       "OK 2 Belt\\sspeed float=0.25 Log string=x\\r\\ny\\\\z\tq\\sw",
       {"ListAttrs [conv=1]"}},
      {"attrs lathe", "ERR attrs no such object", {"ListAttrs [lathe]"}},
      {"attrs", "ERR attrs usage: attrs <object>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh feed and console for each row: a client already tied by an earlier row would show no
    // BindClient, and a subscription left over would change what unsub answers.
    FakeFeed feed;
    feed.objects = SampleObjects();
    g_feed = &feed;
    CConsole console;
    console.OnClientMsg(&core_, kClient, c.line, static_cast<int>(std::string(c.line).size()));
    EXPECT_EQ(core_.SentTo(kClient), Lines{c.reply});
    // Calls() reads the fixture's feed_, not this row's feed, so the registration is filtered out
    // here again.
    Lines calls;
    for (const std::string& call : feed.calls) {
      if (call != "SetEntry") calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls);
    // core_ is shared by all rows, so a reply left in it would be counted with the next row's.
    core_.sent.clear();
  }
}

// Three subs from kClient give a single BindClient. A list alone does not tie kOther; its sub
// does, although that sub then fails.
TEST_F(ConsoleFeed, RegistersOnceAndTiesEachClientOnce) {
  EXPECT_EQ(Ask(kClient, "sub press"), "OK");
  EXPECT_EQ(Ask(kClient, "sub press Power"), "OK");
  EXPECT_EQ(Ask(kClient, "sub *"), "OK");
  EXPECT_EQ(Ask(kOther, "list"), "OK 3 conv=1 Conveyor\\sbelt old\\slathe Machine press Machine");
  EXPECT_EQ(Ask(kOther, "sub old"), "ERR sub no such object");
  // The feed holds the console itself as its context, and registration comes before any other
  // call.
  EXPECT_EQ(feed_.context, &console_);
  EXPECT_EQ(feed_.calls.front(), "SetEntry");
  EXPECT_EQ(Calls(),
            (Lines{"BindClient 1 1", "Subscribe 1 [press]", "Subscribe 1 [press] [Power]",
                   "SubscribeAll 1", "ListObjects []", "BindClient 2 2", "Subscribe 2 [old]"}));
}

// The subscription to press and the one to everything are kept apart: unsub press leaves "sub *"
// standing, and a second unsub press is refused although the client still follows all objects.
TEST_F(ConsoleFeed, UnsubEndsWhatTheClientFollowed) {
  ASSERT_EQ(Ask(kClient, "sub press"), "OK");
  ASSERT_EQ(Ask(kClient, "sub *"), "OK");
  EXPECT_EQ(Ask(kClient, "unsub press"), "OK");
  EXPECT_EQ(Ask(kClient, "unsub press"), "ERR unsub not subscribed");
  EXPECT_EQ(Ask(kOther, "unsub *"), "ERR unsub not subscribed");  // another client's
  EXPECT_EQ(Ask(kClient, "unsub *"), "OK");
  EXPECT_EQ(Ask(kClient, "unsub *"), "ERR unsub not subscribed");
  EXPECT_TRUE(feed_.followed.empty());
}

// Each change goes to the client whose id it carries, and only to a client
// that subscribed and is still there.
TEST_F(ConsoleFeed, ChangesReachTheirSubscriberOnly) {
  ASSERT_EQ(Ask(kClient, "sub press Power"), "OK");
  ASSERT_EQ(Ask(kOther, "sub *"), "OK");
  core_.sent.clear();
  const FakeFeed::Object& press = feed_.objects[2];
  feed_.Deliver(kClient, FakeFeed::Value(press, press.attrs[2]));
  feed_.Deliver(kOther, FeedChange{kFeedObject, 1, "press", "", "Machine", 0, 0, 0, 0, ""});
  feed_.Deliver(kOther, FakeFeed::Value(press, press.attrs[1]));
  feed_.Deliver(kIdle, FakeFeed::Value(press, press.attrs[2]));  // never subscribed
  // This id is 4294967297, which cut to 32 bits would be 1, kClient. Were it narrowed before the
  // check, kClient would get the value twice.
  feed_.Deliver((1ULL << 32) + kClient, FakeFeed::Value(press, press.attrs[2]));
  EXPECT_EQ(core_.SentTo(kClient), Lines{"EVENT value press Power 75"});
  EXPECT_EQ(core_.SentTo(kOther),
            (Lines{"EVENT object press Machine", "EVENT value press Name Hydraulic press"}));
  EXPECT_TRUE(core_.SentTo(kIdle).empty());
  // Five changes were delivered and three sent: one to kClient, two to kOther. The total also
  // catches a line sent to an id not looked at above.
  EXPECT_EQ(core_.sent.size(), 3u);
}

TEST_F(ConsoleFeed, CloseEndsTheSubscriptions) {
  ASSERT_EQ(Ask(kClient, "sub press"), "OK");
  ASSERT_EQ(Ask(kOther, "sub *"), "OK");
  feed_.calls.clear();
  console_.OnClientClose(&core_, kClient, "127.0.0.1", kClient);
  console_.OnClientClose(&core_, kIdle, "127.0.0.1", kIdle);  // followed nothing
  // The subscriptions end before the client is untied. kIdle's close adds no call, as it never
  // followed anything.
  EXPECT_EQ(feed_.calls, (Lines{"UnsubscribeAll 1", "BindClient 1 -1"}));
  // What is left is kOther's "sub *"; one client's close must not end another's.
  EXPECT_EQ(feed_.followed.size(), 1u);

  // A change still on its way when the client went reaches nobody; the id's
  // next client is tied afresh.
  core_.sent.clear();
  const FakeFeed::Object& press = feed_.objects[2];
  feed_.Deliver(kClient, FakeFeed::Value(press, press.attrs[2]));
  EXPECT_TRUE(core_.sent.empty());
  console_.OnClientAccept(&core_, kClient, "127.0.0.1", 9);
  EXPECT_EQ(Ask(kClient, "sub press"), "OK");
  // Entries 0 and 1 are the two calls of the close, so the tie is the first thing the new client's
  // sub causes.
  EXPECT_EQ(feed_.calls[2], "BindClient 1 1");
}

// Builds a value change. The caller fills the one of i, i64, f and text that belongs to type and
// leaves the others zero or empty.
FeedChange Value(const char* object, const char* attr, int type, int i, long long i64, float f,
                 const char* text) {
  return FeedChange{kFeedValue, 1, object, attr, "", type, i, i64, f, text};
}

// A change's EVENT line: one word per name, the value as geti, getf and
// gets print it, every text escaped so the event stays one line.
TEST_F(ConsoleFeed, EventLineOfEveryKindAndType) {
  // Without a subscription the console would drop every change below, and the rows would fail for
  // that reason.
  ASSERT_EQ(Ask(kClient, "sub *"), "OK");
  core_.sent.clear();
  // Blanks in names become \s, since names are split at blanks; the value comes last on the line,
  // so its blanks stay, doubled and trailing ones too. The text with "\r\nEVENT gone press" would
  // pass for a second event if its line break were not escaped. An unknown kind, 99, gives no
  // line.
  const struct {
    FeedChange change;
    const char* line;  // "" for none
  } cases[] = {
      {Value("press", "Power", VTYPE_INT, -7, 0, 0, ""), "EVENT value press Power -7"},
      {Value("press", "Run", VTYPE_INT64, 0, -9000000000LL, 0, ""),
       "EVENT value press Run -9000000000"},
      {Value("press", "Rate", VTYPE_FLOAT, 0, 0, 1.5f, ""), "EVENT value press Rate 1.5"},
      {Value("press", "Rate", VTYPE_FLOAT, 0, 0, 1e10f, ""), "EVENT value press Rate 1e+10"},
      {Value("press", "Name", VTYPE_STRING, 0, 0, 0, "two  words "),
       "EVENT value press Name two  words "},
      {Value("press", "Name", VTYPE_STRING, 0, 0, 0, "a\r\nEVENT gone press\\\t"),
       "EVENT value press Name a\\r\\nEVENT gone press\\\\\t"},
      {Value("press", "Note", VTYPE_STRING, 0, 0, 0, ""), "EVENT value press Note "},
      {Value("old lathe", "Belt speed", VTYPE_FLOAT, 0, 0, 0.25f, ""),
       "EVENT value old\\slathe Belt\\sspeed 0.25"},
      {FeedChange{kFeedObject, 1, "old lathe", "", "Conveyor belt", 0, 0, 0, 0, ""},
       "EVENT object old\\slathe Conveyor\\sbelt"},
      {FeedChange{kFeedGone, 1, "x\ny\\", "", "", 0, 0, 0, 0, ""}, "EVENT gone x\\ny\\\\"},
      {FeedChange{99, 1, "press", "", "", 0, 0, 0, 0, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    core_.sent.clear();
    feed_.Deliver(kClient, c.change);
    EXPECT_EQ(core_.SentTo(kClient), *c.line != '\0' ? Lines{c.line} : Lines{});
  }
}

// What a program does with a list or attrs reply: split at blanks, undo the
// escape word by word.
std::string Unescape(const std::string& word) {
  // One pass from left to right, so an escaped backslash is used up before the letter after it is
  // seen: two backslashes and an s give a backslash and an s, not a backslash and a blank. A lone
  // backslash at the end is kept.
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    const char c = word[++i];
    out += c == 's' ? ' ' : c == 'r' ? '\r' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
  }
  return out;
}

Lines Split(const std::string& reply) {
  // Splits at every single blank, so two in a row give an empty word. A blank left unescaped in a
  // name would thus change the word count, which the callers check.
  Lines words;
  size_t start = 0;
  for (size_t end; (end = reply.find(' ', start)) != std::string::npos; start = end + 1) {
    words.push_back(reply.substr(start, end - start));
  }
  words.push_back(reply.substr(start));
  return words;
}

TEST_F(ConsoleFeed, ListAndAttrsSplitBackIntoTheirTexts) {
  const Lines list = Split(Ask(kClient, "list"));
  // "OK", the count, then a name and a class for each object: the three samples make 8 words, and
  // object 1 is at words 4 and 5.
  ASSERT_EQ(list.size(), 2 + 2 * feed_.objects.size());
  EXPECT_EQ(list[0], "OK");
  EXPECT_EQ(list[1], std::to_string(feed_.objects.size()));
  for (size_t i = 0; i < feed_.objects.size(); ++i) {
    EXPECT_EQ(Unescape(list[2 + 2 * i]), feed_.objects[i].name);
    EXPECT_EQ(Unescape(list[3 + 2 * i]), feed_.objects[i].class_name);
  }
  for (const FakeFeed::Object& object : feed_.objects) {
    // A request's words end at blanks: such a name is seen, never asked for.
    if (object.name.find(' ') != std::string::npos) continue;
    SCOPED_TRACE(object.name);
    const Lines attrs = Split(Ask(kClient, "attrs " + object.name));
    ASSERT_EQ(attrs.size(), 2 + 2 * object.attrs.size());
    EXPECT_EQ(attrs[1], std::to_string(object.attrs.size()));
    for (size_t i = 0; i < object.attrs.size(); ++i) {
      const FakeFeed::Attr& attr = object.attrs[i];
      EXPECT_EQ(Unescape(attrs[2 + 2 * i]), attr.name);
      const std::string& typed = attrs[3 + 2 * i];
      // The first '=' ends the type; a later one would belong to the value.
      const size_t eq = typed.find('=');
      ASSERT_NE(eq, std::string::npos) << typed;
      // Only texts are escaped, so only they are undone here; RequestTable covers how numbers
      // print.
      if (attr.type == VTYPE_STRING) {
        EXPECT_EQ(typed.substr(0, eq), "string");
        EXPECT_EQ(Unescape(typed.substr(eq + 1)), attr.text);
      }
    }
  }
}

// The same failed lookup has two reasons: with a line loaded the object is unknown, with none
// loaded that is said instead. An empty list is no error and answers "OK 0".
TEST_F(ConsoleFeed, NothingLoadedIsTheReasonBeforeAnyLine) {
  FakeInfo info;
  g_info = &info;
  EXPECT_EQ(Ask(kClient, "sub lathe"), "ERR sub no such object");
  EXPECT_EQ(Ask(kClient, "attrs lathe"), "ERR attrs no such object");
  info.lines.clear();
  feed_.objects.clear();
  EXPECT_EQ(Ask(kClient, "sub press"), "ERR sub no line loaded");
  EXPECT_EQ(Ask(kClient, "attrs press"), "ERR attrs no line loaded");
  EXPECT_EQ(Ask(kClient, "list"), "OK 0");
}

// The missing feed is reported ahead of "not subscribed", which unsub press would otherwise get,
// but after the usage check, as the bare sub shows.
TEST_F(ConsoleFeed, AServerWithoutTheFeed) {
  g_feed = nullptr;
  for (const char* command : {"sub", "unsub", "list", "attrs"}) {
    EXPECT_EQ(Ask(kClient, std::string(command) + " press"),
              std::string("ERR ") + command + " not offered by this server");
  }
  EXPECT_EQ(Ask(kClient, "list"), "ERR list not offered by this server");
  EXPECT_EQ(Ask(kClient, "sub"), "ERR sub usage: sub <object> [<attr> ...] | sub *");
  console_.OnClientClose(&core_, kClient, "127.0.0.1", kClient);
  // SetUp accepted its clients while the feed was still there, so this also shows that an accept
  // alone neither registers nor ties anything. The close has to manage without a feed.
  EXPECT_TRUE(feed_.calls.empty());
}

}  // namespace
