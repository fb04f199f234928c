// The change feed over a logic core on a fake context: what a follower gets,
// when, and how much waits for one that cannot take it. Without an engine
// the feed hands changes on only when the test says Deliver, so every case
// sees exactly what waited at that moment.
#include "server/feed/change_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/i_logic_feed.h"
#include "network/s2s.pb.h"
#include "server/core/operate_core.h"
#include "server/lines/cache_restore.h"
#include "server/objects/line.h"
#include "server/objects/object_factory.h"
#include "tests/support/fake_context.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FakeContext;

// One text per change: "value press1 hp 7", "object press2 Press",
// "gone press1".
std::string Describe(const FeedChange& c) {
  switch (c.kind) {
    case kFeedValue: {
      std::string value;
      switch (c.type) {
        case VTYPE_INT:
          value = std::to_string(c.int_value);
          break;
        case VTYPE_INT64:
          value = std::to_string(c.int64_value);
          break;
        case VTYPE_FLOAT:
          value = std::to_string(c.float_value);
          break;
        default:
          value = std::string("'") + c.text_value + "'";
          break;
      }
      return std::string("value ") + c.object + " " + c.attr + " " + value;
    }
    case kFeedObject:
      return std::string("object ") + c.object + " " + c.class_name;
    case kFeedGone:
      return std::string("gone ") + c.object;
    default:
      return "?";
  }
}

// A module's view: what reached its entry, per id.
struct Received {
  static void Entry(void* context, unsigned long long id, const FeedChange* change) {
    auto* self = static_cast<Received*>(context);
    self->changes.push_back(std::to_string(id) + " " + Describe(*change));
  }
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(changes);
    return taken;
  }
  std::vector<std::string> changes;
};

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.data_root = dir_.path();
    dir_.Write("press.xml",
               "<c><Property ID=\"press1\" class=\"Press\" hp=\"10\" label=\"big\"/></c>\n");
    dir_.Write("press2.xml", "<c><Property ID=\"press2\" class=\"Press\" hp=\"3\"/></c>\n");
    context_.classes.AddCreator("Press", "TYPE_COMPONENT");
    int press = -1;
    ASSERT_TRUE(context_.classes.GetIndex("Press", press));
    context_.classes.AddAttribute(press, "ID", VTYPE_STRING, true);
    context_.classes.AddAttribute(press, "hp", VTYPE_INT, true);
    context_.classes.AddAttribute(press, "rate", VTYPE_FLOAT, false);
    context_.classes.AddAttribute(press, "runs", VTYPE_INT64, true);
    context_.classes.AddAttribute(press, "label", VTYPE_STRING, false);
    CLine* line = context_.MakeLine(4);
    ASSERT_NE(line, nullptr);
    core_.SetFactory(line->GetOwnFactory());
    ASSERT_TRUE(core_.CreateFromConfig("press.xml", ""));
    feed_->SetEntry(&Received::Entry, &got_);
  }
  void TearDown() override { core_.SetFactory(nullptr); }

  std::vector<std::string> Deliver() {
    context_.feed.Deliver();
    return got_.Take();
  }
  int Sub(unsigned long long id, const char* object, std::vector<const char*> attrs = {},
          int* bad = nullptr) {
    return feed_->Subscribe(id, object, attrs.data(), static_cast<int>(attrs.size()), bad);
  }

  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
  FakeContext context_{dir_.path()};
  COperateCore core_{context_};
  ILogicFeed* feed_ = GetLogicFeed(&core_);
  Received got_;
};

using Lines = std::vector<std::string>;

TEST_F(Feed, CurrentValuesFirstThenEveryRealChange) {
  ASSERT_EQ(Sub(1, "press1", {"hp", "label"}), kFeedSubscribed);
  EXPECT_EQ(Deliver(), (Lines{"1 value press1 hp 10", "1 value press1 label 'big'"}));
  EXPECT_TRUE(core_.SetInt("press1", "hp", 10));        // the same value: no change
  EXPECT_TRUE(core_.SetFloat("press1", "rate", 2.5f));  // not followed
  EXPECT_TRUE(Deliver().empty());
  EXPECT_TRUE(core_.SetInt("press1", "hp", 11));
  EXPECT_TRUE(core_.SetString("press1", "label", "two words"));
  // Nothing is handed on inside the call that made the change.
  EXPECT_TRUE(got_.changes.empty());
  EXPECT_EQ(Deliver(), (Lines{"1 value press1 hp 11", "1 value press1 label 'two words'"}));
}

TEST_F(Feed, NoAttributesFollowsAllOfThemWithTheirTypes) {
  ASSERT_TRUE(core_.SetFloat("press1", "rate", 1.5f));
  ASSERT_EQ(Sub(2, "press1"), kFeedSubscribed);
  EXPECT_EQ(Deliver(), (Lines{"2 value press1 ID 'press1'", "2 value press1 hp 10",
                              "2 value press1 rate 1.500000", "2 value press1 runs 0",
                              "2 value press1 label 'big'"}));
  IIndustryObj* press = core_.factory()->FindObj("press1");
  press->SetInt64("runs", 5000000000LL);
  EXPECT_EQ(Deliver(), (Lines{"2 value press1 runs 5000000000"}));
}

TEST_F(Feed, RefusalsFollowNothing) {
  int bad = -1;
  EXPECT_EQ(Sub(1, "ghost"), kFeedNoObject);
  EXPECT_EQ(Sub(1, "press1", {"hp", "nope", "label"}, &bad), kFeedNoAttribute);
  EXPECT_EQ(bad, 1);
  EXPECT_TRUE(Deliver().empty());
  EXPECT_TRUE(core_.SetInt("press1", "hp", 12));
  EXPECT_TRUE(Deliver().empty());
  EXPECT_FALSE(feed_->Unsubscribe(1, "press1"));
  EXPECT_FALSE(feed_->Unsubscribe(1, "*"));
  feed_->SetEntry(nullptr, nullptr);
  EXPECT_EQ(Sub(1, "press1"), kFeedNoEntry);
  EXPECT_EQ(feed_->SubscribeAll(1), kFeedNoEntry);
}

// A consumer that cannot take changes keeps one value per attribute, the
// latest, in the order of first change, and gets them once it can.
class Gate : public IFeedConsumer {
 public:
  void OnChange(uint64_t, const FeedChange& change) override { seen.push_back(Describe(change)); }
  bool Ready(uint64_t) override { return open; }
  bool open = false;
  Lines seen;
};

TEST_F(Feed, AFollowerThatCannotTakeChangesHoldsOnlyTheLatest) {
  Gate gate;
  CObject* press = core_.factory()->FindObj("press1");
  const int hp = press->GetAttrIndex("hp");
  const int label = press->GetAttrIndex("label");
  context_.feed.Subscribe(&gate, 9, press, {hp, label}, false);
  const uint64_t coalesced = context_.feed.coalesced();
  for (int i = 0; i < 1000; ++i) {
    press->SetIntByIndex(hp, 100 + i);
    if (i == 500) press->SetStringByIndex(label, "half");
  }
  context_.feed.Deliver();
  EXPECT_TRUE(gate.seen.empty());
  EXPECT_EQ(context_.feed.pending(), 2u);
  // The current value queued at subscribing, and each of the 1,000 changes
  // but the first, replaced a pending value; so did the label's.
  EXPECT_EQ(context_.feed.coalesced() - coalesced, 1000u + 1u);
  gate.open = true;
  context_.feed.Deliver();
  EXPECT_EQ(gate.seen, (Lines{"value press1 hp 1099", "value press1 label 'half'"}));
  EXPECT_EQ(context_.feed.pending(), 0u);
  context_.feed.Remove(&gate, 9);
}

TEST_F(Feed, TheWholeLineNowAndLaterWithObjectsAndTheirEnds) {
  ASSERT_EQ(feed_->SubscribeAll(3), kFeedSubscribed);
  Lines now = Deliver();
  ASSERT_EQ(now.size(), 6u);
  EXPECT_EQ(now[0], "3 object press1 Press");
  EXPECT_EQ(now[2], "3 value press1 hp 10");

  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", ""));
  Lines made = Deliver();
  ASSERT_EQ(made.size(), 6u);
  EXPECT_EQ(made[0], "3 object press2 Press");
  EXPECT_EQ(made[1], "3 value press2 ID 'press2'");  // configured values, not the defaults
  EXPECT_EQ(made[2], "3 value press2 hp 3");

  EXPECT_TRUE(core_.SetInt("press2", "hp", 4));
  EXPECT_TRUE(core_.DeleteObj("press2"));
  EXPECT_EQ(Deliver(), (Lines{"3 value press2 hp 4", "3 gone press2"}));

  // Made and gone before the follower heard of it: nothing at all.
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", "brief"));
  EXPECT_TRUE(core_.DeleteObj("brief"));
  EXPECT_TRUE(Deliver().empty());

  EXPECT_TRUE(feed_->Unsubscribe(3, "*"));
  EXPECT_TRUE(core_.SetInt("press1", "hp", 5));
  EXPECT_TRUE(Deliver().empty());
}

TEST_F(Feed, AnObjectsEndEndsItsSubscriptions) {
  ASSERT_EQ(Sub(1, "press1", {"hp"}), kFeedSubscribed);
  Deliver();
  EXPECT_TRUE(core_.SetInt("press1", "hp", 20));
  // Handed over to the manager: the object is not the workshop's any more.
  ASSERT_TRUE(core_.SaveObj("press1", "done"));
  EXPECT_EQ(Deliver(), (Lines{"1 value press1 hp 20", "1 gone press1"}));
  EXPECT_TRUE(core_.SetInt("press1", "hp", 21));
  EXPECT_TRUE(Deliver().empty());
  EXPECT_FALSE(feed_->Unsubscribe(1, "press1"));
  // Nothing is kept of a follower whose objects all ended.
  EXPECT_EQ(context_.feed.followers(), 0u);
  // The object stays on the line, but it is not followed again, and its
  // deletion later is no second end.
  EXPECT_EQ(Sub(2, "press1"), kFeedNoObject);
  ASSERT_EQ(feed_->SubscribeAll(3), kFeedSubscribed);
  EXPECT_TRUE(Deliver().empty());
  EXPECT_TRUE(core_.SetInt("press1", "hp", 22));
  EXPECT_TRUE(core_.DeleteObj("press1"));
  EXPECT_TRUE(Deliver().empty());
}

TEST_F(Feed, UnsubscribeDropsWhatWaitsAndRemoveEndsAnId) {
  ASSERT_EQ(Sub(1, "press1", {"hp"}), kFeedSubscribed);
  ASSERT_EQ(Sub(2, "press1", {"hp"}), kFeedSubscribed);
  EXPECT_TRUE(feed_->Unsubscribe(1, "press1"));
  EXPECT_EQ(Deliver(), (Lines{"2 value press1 hp 10"}));
  feed_->UnsubscribeAll(2);
  EXPECT_TRUE(core_.SetInt("press1", "hp", 30));
  EXPECT_TRUE(Deliver().empty());
  EXPECT_EQ(context_.feed.pending(), 0u);
}

TEST_F(Feed, HeldChangesWaitForTheRelease) {
  ASSERT_EQ(feed_->SubscribeAll(5), kFeedSubscribed);
  Deliver();
  context_.feed.Hold();
  // A restore while the line loads: the object and its cached values.
  ASSERT_TRUE(
      RestoreSnapshot(core_, "cached", "{\"ENGINE_CONFIG\":\"press2.xml\",\"hp\":44,\"runs\":7}"));
  EXPECT_TRUE(Deliver().empty());
  context_.feed.Release();
  Lines restored = Deliver();
  ASSERT_EQ(restored.size(), 6u);
  EXPECT_EQ(restored[0], "5 object cached Press");
  EXPECT_EQ(restored[2], "5 value cached hp 44");
  EXPECT_EQ(restored[4], "5 value cached runs 7");
}

TEST_F(Feed, BrowsingTheLine) {
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", "press10"));
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", "other"));
  Lines names;
  auto visit = [](void* context, const char* name, const char* class_name) {
    static_cast<Lines*>(context)->push_back(std::string(name) + ":" + class_name);
  };
  EXPECT_EQ(feed_->ListObjects("press", visit, &names), 2);
  EXPECT_EQ(names, (Lines{"press1:Press", "press10:Press"}));
  EXPECT_EQ(feed_->ListObjects(nullptr, nullptr, nullptr), 3);

  Lines attrs;
  auto attr = [](void* context, const FeedChange* value) {
    static_cast<Lines*>(context)->push_back(Describe(*value));
  };
  EXPECT_EQ(feed_->ListAttrs("press1", attr, &attrs), 5);
  EXPECT_EQ(attrs[1], "value press1 hp 10");
  EXPECT_EQ(feed_->ListAttrs("ghost", attr, &attrs), -1);
}

TEST_F(Feed, FiguresReachTheInfo) {
  ASSERT_EQ(Sub(1, "press1", {"hp"}), kFeedSubscribed);
  const unsigned long long changes = core_.info().GetFeedChanges();
  EXPECT_TRUE(core_.SetInt("press1", "hp", 1));
  EXPECT_TRUE(core_.SetInt("press1", "hp", 2));
  Deliver();
  EXPECT_EQ(core_.info().GetFeedChanges() - changes, 2u);
  EXPECT_EQ(core_.info().GetFeedDelivered(), 1u);
  EXPECT_GE(core_.info().GetFeedCoalesced(), 2u);
}

// A consumer that stops taking changes after a number of them, as a client
// whose output backs up does.
class Filling : public IFeedConsumer {
 public:
  void OnChange(uint64_t, const FeedChange& change) override { seen.push_back(Describe(change)); }
  bool Ready(uint64_t) override { return seen.size() < room; }
  size_t room = 0;
  Lines seen;
};

TEST_F(Feed, AFollowerThatFillsUpMidBatchGetsTheRestInOrderLater) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(core_.CreateFromConfig("press2.xml", ("m" + std::to_string(i)).c_str()));
  }
  Filling filling;
  filling.room = 100;
  context_.feed.SubscribeAll(&filling, 1, core_.factory());
  context_.feed.Deliver();
  // It is asked again every so many changes, so it got at most that many
  // more than it had room for.
  ASSERT_GE(filling.seen.size(), 100u);
  ASSERT_LT(filling.seen.size(), 100u + CChangeFeed::kReadyEvery + 6u);
  // Made and deleted while still waiting in the batch: never heard of.
  EXPECT_TRUE(core_.DeleteObj("m299"));
  EXPECT_TRUE(core_.SetInt("m0", "hp", 77));  // m0 was handed on already
  filling.room = SIZE_MAX;
  context_.feed.Deliver();
  // Every object but the deleted one, each made then its five values, then
  // the change made meanwhile.
  ASSERT_EQ(filling.seen.size(), 300u * 6u + 1u);
  EXPECT_EQ(filling.seen.back(), "value m0 hp 77");
  EXPECT_EQ(std::count(filling.seen.begin(), filling.seen.end(), "object m299 Press"), 0);
  EXPECT_EQ(std::count(filling.seen.begin(), filling.seen.end(), "gone m299"), 0);
  EXPECT_EQ(context_.feed.pending(), 0u);
  context_.feed.Remove(&filling, 1);
}

// A front end's stream: every line, from now on, without what is there.
TEST_F(Feed, EveryLineFromNowOn) {
  Gate stream;
  stream.open = true;
  context_.feed.SubscribeAll(&stream, 1, nullptr, false);
  context_.feed.Deliver();
  EXPECT_TRUE(stream.seen.empty());
  EXPECT_TRUE(core_.SetInt("press1", "hp", 8));
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", ""));
  context_.feed.Deliver();
  ASSERT_EQ(stream.seen.size(), 7u);
  EXPECT_EQ(stream.seen[0], "value press1 hp 8");
  EXPECT_EQ(stream.seen[1], "object press2 Press");
  context_.feed.Remove(&stream, 1);
}

// Followers of the whole line share one log of its changes; each reads it at
// its own pace.
class SharedLog : public Feed {
 protected:
  void SetUp() override {
    Feed::SetUp();
    ASSERT_TRUE(core_.CreateFromConfig("press2.xml", ""));
    press_ = core_.factory()->FindObj("press1");
    hp_ = press_->GetAttrIndex("hp");
    label_ = press_->GetAttrIndex("label");
  }
  void Follow(Gate& gate, uint64_t id, bool current = false) {
    context_.feed.SubscribeAll(&gate, id, core_.factory(), current);
  }
  CObject* press_ = nullptr;
  int hp_ = -1;
  int label_ = -1;
};

TEST_F(SharedLog, ASlowAndAFastFollowerEachGetTheLatestInOrderOfFirstChange) {
  Gate fast;
  Gate slow;
  fast.open = true;
  Follow(fast, 1);
  Follow(slow, 2);
  const uint64_t coalesced = context_.feed.coalesced();
  press_->SetIntByIndex(hp_, 1);
  press_->SetStringByIndex(label_, "a");
  // Reached by nobody yet: one record each, whatever the rate.
  for (int i = 2; i <= 100; ++i) press_->SetIntByIndex(hp_, i);
  EXPECT_EQ(context_.feed.log_size(), 2u);
  EXPECT_EQ(context_.feed.coalesced() - coalesced, 99u * 2u);
  context_.feed.Deliver();
  EXPECT_EQ(fast.seen, (Lines{"value press1 hp 100", "value press1 label 'a'"}));
  // The fast one passed them; the slow one did not.
  press_->SetStringByIndex(label_, "b");
  press_->SetIntByIndex(hp_, 101);
  press_->SetStringByIndex(label_, "c");
  context_.feed.Deliver();
  EXPECT_EQ(fast.seen, (Lines{"value press1 hp 100", "value press1 label 'a'",
                              "value press1 label 'c'", "value press1 hp 101"}));
  EXPECT_TRUE(slow.seen.empty());
  // The slow one reads each attribute once, where it first changed for it,
  // with its latest value; the records the fast one needed cover nothing more.
  press_->SetIntByIndex(hp_, 102);
  slow.open = true;
  context_.feed.Deliver();
  EXPECT_EQ(slow.seen, (Lines{"value press1 hp 102", "value press1 label 'c'"}));
  EXPECT_EQ(fast.seen.back(), "value press1 hp 102");
  EXPECT_EQ(context_.feed.pending(), 0u);
  EXPECT_EQ(context_.feed.log_size(), 0u);  // everyone read it all
  context_.feed.Remove(&fast, 1);
  context_.feed.Remove(&slow, 2);
}

TEST_F(SharedLog, OneThatJoinsMidStreamStartsFromNow) {
  Gate first;
  Follow(first, 1);
  press_->SetIntByIndex(hp_, 5);
  Gate late;
  late.open = true;
  Follow(late, 2);
  context_.feed.Deliver();
  EXPECT_TRUE(late.seen.empty());
  press_->SetStringByIndex(label_, "x");
  press_->SetIntByIndex(hp_, 6);
  context_.feed.Deliver();
  EXPECT_EQ(late.seen, (Lines{"value press1 label 'x'", "value press1 hp 6"}));
  first.open = true;
  context_.feed.Deliver();
  EXPECT_EQ(first.seen, (Lines{"value press1 hp 6", "value press1 label 'x'"}));
  context_.feed.Remove(&first, 1);
  context_.feed.Remove(&late, 2);
}

TEST_F(SharedLog, ObjectsMadeAndEndedAheadOfASlowFollower) {
  Gate fast;
  Gate slow;
  fast.open = true;
  Follow(fast, 1);
  Follow(slow, 2);
  press_->SetIntByIndex(hp_, 40);
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", "brief"));
  context_.feed.Deliver();
  ASSERT_EQ(fast.seen.size(), 7u);
  EXPECT_EQ(fast.seen[1], "object brief Press");
  // The fast one heard of brief, the slow one not yet: one end, told to the
  // fast one only, after the value it changed to.
  EXPECT_TRUE(core_.SetInt("brief", "hp", 9));
  EXPECT_TRUE(core_.DeleteObj("brief"));
  // press1 ends with a value still waiting for the slow one: the value it
  // had, then its end.
  press_->SetIntByIndex(hp_, 41);
  ASSERT_TRUE(core_.SaveObj("press1", "done"));
  context_.feed.Deliver();
  EXPECT_EQ(Lines(fast.seen.begin() + 7, fast.seen.end()),
            (Lines{"value brief hp 9", "gone brief", "value press1 hp 41", "gone press1"}));
  slow.open = true;
  context_.feed.Deliver();
  EXPECT_EQ(slow.seen, (Lines{"value press1 hp 41", "gone press1"}));
  // A new object at an address the feed knew starts afresh.
  ASSERT_TRUE(core_.CreateFromConfig("press2.xml", "again"));
  context_.feed.Deliver();
  ASSERT_EQ(slow.seen.size(), 8u);
  EXPECT_EQ(slow.seen[2], "object again Press");
  context_.feed.Remove(&fast, 1);
  context_.feed.Remove(&slow, 2);
}

TEST_F(SharedLog, AFollowerThatNeverReadsHoldsTheLogToWhatItFollows) {
  Gate fast;
  Gate stuck;
  fast.open = true;
  Follow(fast, 1);
  Follow(stuck, 2);
  std::vector<CObject*> objects;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(core_.CreateFromConfig("press2.xml", name.c_str()));
    objects.push_back(core_.factory()->FindObj(name.c_str()));
  }
  // Each round the fast one reads everything, so every change needs a new
  // record for it; the stuck one needs no more than one per attribute.
  for (int round = 0; round < 200; ++round) {
    for (CObject* object : objects) object->SetIntByIndex(hp_, round);
    context_.feed.Deliver();
  }
  EXPECT_LE(context_.feed.log_size(), 2048u + 2u * 50u * 2u);
  EXPECT_EQ(fast.seen.back(), "value n49 hp 199");
  stuck.open = true;
  context_.feed.Deliver();
  // Made (each with its values as they are now), nothing after that again.
  EXPECT_EQ(stuck.seen.size(), 50u * 6u);
  EXPECT_EQ(std::count(stuck.seen.begin(), stuck.seen.end(), "value n7 hp 199"), 1);
  context_.feed.Remove(&fast, 1);
  context_.feed.Remove(&stuck, 2);
}

TEST_F(SharedLog, ByNameAndWholeLineTogether) {
  Gate gate;
  context_.feed.Subscribe(&gate, 1, press_, {hp_}, false);
  press_->SetStringByIndex(label_, "before");  // not followed by name
  Follow(gate, 1);
  press_->SetIntByIndex(hp_, 70);
  press_->SetStringByIndex(label_, "after");
  gate.open = true;
  context_.feed.Deliver();
  // The value queued at subscribing by name is read when handed on; the
  // log has nothing more of hp for it.
  EXPECT_EQ(gate.seen, (Lines{"value press1 hp 70", "value press1 label 'after'"}));
  // Leaving the line keeps what waits of the object followed by name.
  gate.open = false;
  press_->SetIntByIndex(hp_, 71);
  press_->SetStringByIndex(label_, "dropped");
  EXPECT_TRUE(context_.feed.Unsubscribe(&gate, 1, nullptr));
  gate.open = true;
  context_.feed.Deliver();
  EXPECT_EQ(gate.seen.back(), "value press1 hp 71");
  EXPECT_EQ(gate.seen.size(), 3u);
  context_.feed.Remove(&gate, 1);
}

TEST_F(SharedLog, AnObjectFollowedByNameAndWholeEndsAheadOfTheFollower) {
  Gate gate;
  context_.feed.Subscribe(&gate, 1, press_, {hp_}, false);
  Follow(gate, 1);
  press_->SetStringByIndex(label_, "late");
  press_->SetIntByIndex(hp_, 12);
  EXPECT_TRUE(core_.DeleteObj("press1"));
  gate.open = true;
  context_.feed.Deliver();
  // Each value once, as it was at the end, then the end.
  EXPECT_EQ(gate.seen, (Lines{"value press1 hp 12", "value press1 label 'late'", "gone press1"}));
  context_.feed.Remove(&gate, 1);
}

// A clock that moves on a millisecond each time it is read.
int64_t g_now_ns = 0;
int64_t Ticking() { return g_now_ns += 1000000; }

TEST_F(SharedLog, APassHandsOnWithinItsBudgetAndTheFollowersTakeTurns) {
  std::vector<CObject*> objects;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(core_.CreateFromConfig("press2.xml", name.c_str()));
    objects.push_back(core_.factory()->FindObj(name.c_str()));
  }
  context_.feed.SetClock(&Ticking);
  Gate gates[3];
  for (uint64_t id = 0; id < 3; ++id) {
    gates[id].open = true;
    Follow(gates[id], id);
  }
  for (CObject* object : objects) object->SetIntByIndex(hp_, 1);
  // The budget runs out before everything is handed on, but every follower
  // had its share of it.
  EXPECT_FALSE(context_.feed.DeliverWithin(10000000));
  for (const Gate& gate : gates) {
    EXPECT_FALSE(gate.seen.empty());
    EXPECT_LT(gate.seen.size(), 200u);
  }
  // Changes meanwhile: whoever has not reached a value gets the newer one.
  for (CObject* object : objects) object->SetIntByIndex(hp_, 2);
  int passes = 1;
  while (!context_.feed.DeliverWithin(10000000) && passes < 100) ++passes;
  EXPECT_LT(passes, 100);
  for (const Gate& gate : gates) {
    for (size_t i = 0; i < objects.size(); ++i) {
      const std::string name = "t" + std::to_string(i);
      const auto last = std::find(gate.seen.rbegin(), gate.seen.rend(), "value " + name + " hp 2");
      ASSERT_NE(last, gate.seen.rend()) << name;
      // Nothing older after the newer value.
      EXPECT_EQ(std::find(gate.seen.rbegin(), last, "value " + name + " hp 1"), last);
    }
    EXPECT_LE(gate.seen.size(), 400u);
  }
  EXPECT_EQ(context_.feed.pending(), 0u);
  for (uint64_t id = 0; id < 3; ++id) context_.feed.Remove(&gates[id], id);
}

}  // namespace
