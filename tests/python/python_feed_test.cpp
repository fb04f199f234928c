// The Python module's subscriptions against a fake core and a fake feed:
// typed values reach the script's callables, by subscription; errors raise
// and follow nothing; "*" hears objects come and go; unsubscribing, an
// object's end and the module's release let go of the callables; a callable
// that raises is logged and the next change still arrives. This program
// exports GetLogicFeed, as the server executable does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logic/python/python_logic.h"
#include "tests/console/fake_core.h"
#include "tests/python/fake_feed.h"
#include "tests/support/test_support.h"

namespace {

FakeFeed* g_feed = nullptr;
ILogicCore* g_feed_core = nullptr;  // the one core g_feed belongs to

}  // namespace

extern "C" __attribute__((visibility("default"))) ILogicFeed* GetLogicFeed(ILogicCore* core) {
  return core == g_feed_core ? g_feed : nullptr;
}

namespace {

using testing_support::TempDir;

// Evaluates each client line in the script's namespace and answers with its
// repr, or with the exception it raised. The callables record what they
// hear; a Probe is one whose release the test can see.
const char kFeedScript[] = R"(
import os, workshop

HERE = os.path.dirname(os.path.abspath(__file__))
heard = []

def value(name, attr, value):
    heard.append((name, attr, value))

def appeared(name, class_name):
    heard.append(("object", name, class_name))

def gone(name):
    heard.append(("gone", name))

def inverse(name, attr, value):
    heard.append((attr, 100 // value))

def ending(name):
    raise SystemExit(4)

def stop_after_first(name, attr, value):
    heard.append((name, attr, value))
    workshop.unsubscribe(mine)

class Probe:
    alive = 0
    def __init__(self, tag):
        self.tag = tag
        Probe.alive += 1
    def __call__(self, *args):
        heard.append((self.tag,) + args)
    def __del__(self):
        Probe.alive -= 1
        with open(os.path.join(HERE, "released"), "a") as f:
            f.write(self.tag + "\n")

def taken():
    global heard
    out, heard = heard, []
    return out

def on_client_msg(conn_id, line):
    try:
        reply = repr(eval(line, globals()))
    except Exception as e:
        reply = "%s: %s" % (type(e).__name__, e)
    workshop.send(conn_id, reply)
)";

FakeFeed::Object Press() {
  return {"Machine",
          {FakeFeed::Int("Power", 7), FakeFeed::Int64("RunSeconds", 12345678901LL),
           FakeFeed::Float("Rate", 0.1f), FakeFeed::Text("Label", "caf\xc3\xa9"),
           FakeFeed::Text("Note", "\xd6\xd0")}};
}

FakeFeed::Object Belt(int speed) { return {"Belt", {FakeFeed::Int("Speed", speed)}}; }

class PythonFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_.objects = {{"press1", Press()}};
    g_feed = &feed_;
    g_feed_core = &core_;
    dir_.Write("feed_script.py", kFeedScript);
    logic_ = CPythonLogic::Load(dir_.File("feed_script.py"));
    ASSERT_NE(logic_, nullptr);
  }
  void TearDown() override {
    logic_.reset();
    g_feed = nullptr;
    g_feed_core = nullptr;
  }

  // The reply to one line, from `core`.
  std::string Eval(const std::string& line, FakeCore* core = nullptr) {
    if (core == nullptr) core = &core_;
    core->sent.clear();
    logic_->OnClientMsg(core, 1, line.c_str(), static_cast<int>(line.size()));
    return core->sent.size() == 1 ? core->sent[0].second : "<no single reply>";
  }
  // What the script's callables heard since the last call.
  std::string Heard() { return Eval("taken()"); }
  // The feed's pending changes handed over, and what the script heard.
  std::string Flushed() {
    feed_.Flush();
    return Heard();
  }
  // The tags of the probes released so far, sorted.
  std::vector<std::string> Released() const {
    std::string text;
    testing_support::ReadFile(dir_.File("released"), &text);
    std::vector<std::string> tags;
    std::istringstream lines(text);
    for (std::string tag; std::getline(lines, tag);) tags.push_back(tag);
    std::sort(tags.begin(), tags.end());
    return tags;
  }
  // Subscribes with `call` (a workshop.subscribe expression); its id.
  unsigned long long Subscribe(const std::string& call) {
    const std::string reply = Eval(call);
    EXPECT_FALSE(feed_.ids.empty()) << call;
    if (feed_.ids.empty()) return 0;
    EXPECT_EQ(reply, std::to_string(feed_.ids.back())) << call;
    return feed_.ids.back();
  }

  TempDir dir_;
  FakeCore core_;
  FakeFeed feed_;
  std::unique_ptr<CPythonLogic> logic_;
};

TEST_F(PythonFeed, ValuesArriveTypedThenEveryChange) {
  Subscribe("workshop.subscribe('press1', value)");
  EXPECT_EQ(feed_.calls.back(), "Subscribe press1");  // no names: every attribute
  EXPECT_EQ(Flushed(),
            "[('press1', 'Power', 7), ('press1', 'RunSeconds', 12345678901), "
            "('press1', 'Rate', 0.10000000149011612), ('press1', 'Label', 'caf\xc3\xa9'), "
            "('press1', 'Note', '\\udcd6\\udcd0')]");
  const struct {
    FakeFeed::Attr change;
    const char* heard;
  } cases[] = {
      {FakeFeed::Int("Power", -2147483647 - 1), "[('press1', 'Power', -2147483648)]"},
      {FakeFeed::Int64("RunSeconds", -9000000000LL), "[('press1', 'RunSeconds', -9000000000)]"},
      {FakeFeed::Float("Rate", 2.0f), "[('press1', 'Rate', 2.0)]"},
      {FakeFeed::Text("Label", ""), "[('press1', 'Label', '')]"},
      {FakeFeed::Text("Label", "a\xff"), "[('press1', 'Label', 'a\\udcff')]"},
  };
  for (const auto& c : cases) {
    feed_.Set("press1", c.change);
    EXPECT_EQ(Flushed(), c.heard) << c.change.name;
  }
  // Nothing was traced: no delivery failed.
  EXPECT_TRUE(core_.calls.empty());
}

TEST_F(PythonFeed, EachSubscriptionHasItsIdItsNamesAndItsCallable) {
  const unsigned long long a = Subscribe("workshop.subscribe('press1', Probe('a'), ['Power'])");
  EXPECT_EQ(feed_.calls.back(), "Subscribe press1 Power");
  const unsigned long long b =
      Subscribe("workshop.subscribe('press1', Probe('b'), (n for n in ('Label', 'Power')))");
  EXPECT_EQ(feed_.calls.back(), "Subscribe press1 Label Power");
  EXPECT_NE(a, b);
  EXPECT_EQ(Flushed(),
            "[('a', 'press1', 'Power', 7), ('b', 'press1', 'Power', 7), "
            "('b', 'press1', 'Label', 'caf\xc3\xa9')]");
  feed_.Set("press1", FakeFeed::Int("Power", 8));
  EXPECT_EQ(Flushed(), "[('a', 'press1', 'Power', 8), ('b', 'press1', 'Power', 8)]");
}

TEST_F(PythonFeed, RefusedSubscriptionsRaiseAndFollowNothing) {
  const struct {
    const char* call;
    const char* reply;      // its start
    const char* feed_call;  // "" when the feed is not asked
  } cases[] = {
      {"workshop.subscribe('press9', Probe('p'))", "ValueError: no object named 'press9'",
       "Subscribe press9"},
      {"workshop.subscribe('press1', Probe('p'), ['Power', 'Speed', 'Mass'])",
       "ValueError: object 'press1' has no attribute 'Speed'", "Subscribe press1 Power Speed Mass"},
      {"workshop.subscribe('caf\\xe9', Probe('p'))", "ValueError: no object named 'caf\xc3\xa9'",
       "Subscribe caf\xc3\xa9"},
      {"workshop.subscribe('press1', Probe('p'), 'Power')",
       "TypeError: attrs must be a list of attribute names, not one str", ""},
      {"workshop.subscribe('press1', Probe('p'), [])",
       "ValueError: attrs is empty (None follows every attribute)", ""},
      {"workshop.subscribe('press1', Probe('p'), ['Power', 5])", "TypeError: attrs must hold str",
       ""},
      {"workshop.subscribe('press1', Probe('p'), 5)", "TypeError: 'int' object is not iterable",
       ""},
      {"workshop.subscribe('press1', 5)", "TypeError: callback must be callable", ""},
      {"workshop.subscribe('press1', Probe('p'), on_gone=5)", "TypeError: on_gone must be callable",
       ""},
      {"workshop.subscribe('press1', Probe('p'), on_object=appeared)",
       "ValueError: on_object is for \"*\" only", ""},
      {"workshop.subscribe('*', Probe('p'), ['Power'])",
       "ValueError: attrs is for one object; \"*\" follows every attribute", ""},
      // on_object and on_gone are keywords only.
      {"workshop.subscribe('*', Probe('p'), None, appeared)", "TypeError: subscribe(): ", ""},
      {"workshop.subscribe('pre\\0ss', Probe('p'))", "ValueError: embedded null character", ""},
  };
  for (const auto& c : cases) {
    feed_.calls.clear();
    const std::string reply = Eval(c.call);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.call << "\n" << reply;
    EXPECT_EQ(feed_.calls.empty() ? "" : feed_.calls.back(), c.feed_call) << c.call;
    EXPECT_TRUE(feed_.Following().empty()) << c.call;
    EXPECT_EQ(Eval("Probe.alive"), "0") << c.call;
    if (*c.feed_call != '\0') {
      // The module forgot the id too: a change for it finds no callable.
      feed_.Hand(feed_.ids.back(), "press1", FakeFeed::Int("Power", 1));
      EXPECT_EQ(Heard(), "[]") << c.call;
    }
  }
  EXPECT_TRUE(core_.calls.empty());
}

TEST_F(PythonFeed, WithoutAFeedSubscribeRaises) {
  FakeCore other;  // a core the program's GetLogicFeed does not know
  EXPECT_EQ(Eval("workshop.subscribe('press1', value)", &other),
            "RuntimeError: this server has no change feed to subscribe to");
  EXPECT_EQ(Eval("workshop.unsubscribe(1)", &other), "False");
  EXPECT_TRUE(feed_.calls.empty());
}

TEST_F(PythonFeed, AllObjectsWithTheirArrivalsAndEnds) {
  feed_.objects = {{"belt1", Belt(3)}};
  const unsigned long long id =
      Subscribe("workshop.subscribe('*', value, on_object=appeared, on_gone=gone)");
  EXPECT_EQ(feed_.calls.back(), "SubscribeAll");
  EXPECT_EQ(Flushed(), "[('object', 'belt1', 'Belt'), ('belt1', 'Speed', 3)]");
  feed_.Make("belt2", Belt(4));
  EXPECT_EQ(Flushed(), "[('object', 'belt2', 'Belt'), ('belt2', 'Speed', 4)]");
  feed_.End("belt1");
  EXPECT_EQ(Flushed(), "[('gone', 'belt1')]");
  // One object's end is not the line's: the rest still arrives.
  feed_.Set("belt2", FakeFeed::Int("Speed", 5));
  EXPECT_EQ(Flushed(), "[('belt2', 'Speed', 5)]");
  EXPECT_EQ(Eval("workshop.unsubscribe(" + std::to_string(id) + ")"), "True");
  EXPECT_EQ(feed_.calls.back(), "UnsubscribeAll " + std::to_string(id));

  // Without on_object and on_gone, only the values.
  Subscribe("workshop.subscribe('*', Probe('q'))");
  feed_.Make("belt3", Belt(6));
  feed_.End("belt2");
  EXPECT_EQ(Flushed(), "[('q', 'belt2', 'Speed', 5), ('q', 'belt3', 'Speed', 6)]");
}

TEST_F(PythonFeed, AnObjectsEndEndsItsSubscription) {
  const unsigned long long with =
      Subscribe("workshop.subscribe('press1', value, ['Power'], on_gone=gone)");
  const unsigned long long without =
      Subscribe("workshop.subscribe('press1', Probe('b'), ['Rate'])");
  EXPECT_EQ(Flushed(), "[('press1', 'Power', 7), ('b', 'press1', 'Rate', 0.10000000149011612)]");
  feed_.End("press1");
  EXPECT_EQ(Flushed(), "[('gone', 'press1')]");
  // Both are over: their callables are let go, and there is nothing left
  // to unsubscribe.
  EXPECT_EQ(Released(), std::vector<std::string>{"b"});
  feed_.calls.clear();
  EXPECT_EQ(Eval("workshop.unsubscribe(" + std::to_string(with) + ")"), "False");
  EXPECT_EQ(Eval("workshop.unsubscribe(" + std::to_string(without) + ")"), "False");
  EXPECT_TRUE(feed_.calls.empty());
}

TEST_F(PythonFeed, UnsubscribeStopsDeliveryAndReleasesTheCallables) {
  const unsigned long long id =
      Subscribe("workshop.subscribe('press1', Probe('u'), ['Power'], on_gone=Probe('g'))");
  EXPECT_EQ(Flushed(), "[('u', 'press1', 'Power', 7)]");
  const std::string call = "workshop.unsubscribe(" + std::to_string(id) + ")";
  EXPECT_EQ(Eval(call), "True");
  EXPECT_EQ(feed_.calls.back(), "UnsubscribeAll " + std::to_string(id));
  EXPECT_EQ(Released(), (std::vector<std::string>{"g", "u"}));
  // A change that was on its way finds no callable.
  feed_.Hand(id, "press1", FakeFeed::Int("Power", 9));
  EXPECT_EQ(Heard(), "[]");
  EXPECT_EQ(Eval(call), "False");
  EXPECT_EQ(Eval("workshop.unsubscribe(987654321)"), "False");
  EXPECT_EQ(Eval("workshop.unsubscribe(-1)").rfind("TypeError", 0), 0u);

  // A callable that unsubscribes hears nothing more, not even the rest of
  // the batch it was called from.
  Subscribe("(mine := workshop.subscribe('press1', stop_after_first))");
  EXPECT_EQ(Flushed(), "[('press1', 'Power', 7)]");
  EXPECT_TRUE(feed_.Following().empty());
}

TEST_F(PythonFeed, CallableExceptionsAreTracedAndTheNextChangeArrives) {
  Subscribe("workshop.subscribe('press1', inverse, ['Power'], on_gone=ending)");
  const std::string id = std::to_string(feed_.ids.back());
  EXPECT_EQ(Flushed(), "[('Power', 14)]");
  feed_.Set("press1", FakeFeed::Int("Power", 0));
  feed_.Flush();
  ASSERT_GE(core_.calls.size(), 3u);
  EXPECT_EQ(core_.calls.front(), "Trace [python: exception in subscription " + id + " to press1]");
  EXPECT_EQ(core_.calls[1], "Trace [Traceback (most recent call last):]");
  EXPECT_EQ(core_.calls.back(), "Trace [ZeroDivisionError: integer division or modulo by zero]");
  feed_.Set("press1", FakeFeed::Int("Power", 50));
  EXPECT_EQ(Flushed(), "[('Power', 2)]");

  core_.calls.clear();
  feed_.End("press1");
  feed_.Flush();
  ASSERT_FALSE(core_.calls.empty());
  EXPECT_EQ(core_.calls.front(), "Trace [python: exception in subscription " + id + " to press1]");
  EXPECT_EQ(core_.calls.back(), "Trace [SystemExit: 4]");
}

TEST_F(PythonFeed, ReleasingTheModuleReleasesTheCallables) {
  const unsigned long long one = Subscribe("workshop.subscribe('press1', Probe('one'))");
  Subscribe(
      "workshop.subscribe('*', Probe('all'), on_object=Probe('object'), on_gone=Probe('gone'))");
  EXPECT_TRUE(Released().empty());
  logic_.reset();
  EXPECT_EQ(Released(), (std::vector<std::string>{"all", "gone", "object", "one"}));
  // The feed may still hand over what it had on its way: nothing hears it.
  feed_.Hand(one, "press1", FakeFeed::Int("Power", 1));
  feed_.Flush();
  EXPECT_TRUE(core_.calls.empty());
}

}  // namespace
