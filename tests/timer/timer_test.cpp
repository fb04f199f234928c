#include "server/services/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::LogCapture;

struct TimerRun {
  std::string name;
  std::string id;
  unsigned elapsed;
  uint32_t at;
  ILogicCore* core;
};

// The table only hands the core pointer on, so any distinct address will do.
ILogicCore* Core() {
  static int anchor;
  return reinterpret_cast<ILogicCore*>(&anchor);
}

// A table on a clock the test steps by hand. Callbacks are plain functions,
// so they reach the running test through `current_`.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() : timer_(Core(), Clock()) { current_ = this; }
  ~TimerTest() override { current_ = nullptr; }

  TickSource Clock() {
    return [this] { return now_; };
  }
  // One server tick at `at`.
  void TickAt(uint32_t at) {
    now_ = at;
    timer_.Update();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TimerRun& r : runs_) names.push_back(r.name);
    return names;
  }

  static int Record(ILogicCore* core, const char* name, const char* id, unsigned elapsed) {
    current_->runs_.push_back({name, id, elapsed, current_->now_, core});
    if (current_->on_run_) current_->on_run_(name);
    return 0;
  }
  static int Throw(ILogicCore*, const char*, const char*, unsigned) {
    throw std::runtime_error("module failed");
  }

  static TimerTest* current_;
  uint32_t now_ = 0;
  CTimer timer_;
  std::vector<TimerRun> runs_;
  std::function<void(const std::string&)> on_run_;  // acts on the table from a callback
};

TimerTest* TimerTest::current_ = nullptr;

TEST_F(TimerTest, ShortIntervalRunsOncePerTickWithTimeSinceItsLastRun) {
  for (uint32_t interval : {300u, 0u}) {
    SCOPED_TRACE(interval);
    CTimer timer(Core(), Clock());
    runs_.clear();
    now_ = 0;
    ASSERT_TRUE(timer.Add("t", &Record, "id1", interval, 0));
    for (uint32_t at : {1000u, 2000u, 3005u}) {
      now_ = at;
      timer.Update();
    }
    ASSERT_EQ(runs_.size(), 3u);
    EXPECT_EQ(runs_[0].elapsed, 1000u);
    EXPECT_EQ(runs_[1].elapsed, 1000u);
    EXPECT_EQ(runs_[2].elapsed, 1005u);
    EXPECT_EQ(runs_[2].name, "t");
    EXPECT_EQ(runs_[2].id, "id1");
    EXPECT_EQ(runs_[2].core, Core());
  }
}

TEST_F(TimerTest, LongIntervalAddedJustAfterATickFirstRunsOnTheThirdTick) {
  now_ = 10;
  ASSERT_TRUE(timer_.Add("t", &Record, "", 2500, 0));
  TickAt(1000);
  TickAt(2000);
  EXPECT_TRUE(runs_.empty());
  TickAt(3000);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].elapsed, 2990u);
}

TEST_F(TimerTest, DueEntriesRunInOrderOfLastRunAndTheWalkStopsAtTheFirstWaiting) {
  now_ = 0;
  timer_.Add("a", &Record, "", 1000, 0);
  now_ = 500;
  timer_.Add("b", &Record, "", 1000, 0);
  now_ = 900;
  timer_.Add("c", &Record, "", 1000, 0);
  ASSERT_EQ(timer_.group_count(), 1u);

  TickAt(1000);  // a
  TickAt(1500);  // b; c has waited only 600
  TickAt(2000);  // c, then a; b has waited only 500
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST_F(TimerTest, RepeatLimitRunsThatManyTimesThenTheTimerIsGone) {
  ASSERT_TRUE(timer_.Add("t", &Record, "", 100, 3));
  TickAt(1000);
  TickAt(2000);
  EXPECT_TRUE(timer_.Exists("t"));
  TickAt(3000);
  EXPECT_FALSE(timer_.Exists("t"));
  TickAt(4000);
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_TRUE(timer_.Add("t", &Record, "", 100, 3));
}

TEST_F(TimerTest, LiveNameIsRefusedWithWarnButARemovedOneIsFreeAtOnce) {
  LogCapture log;
  ASSERT_TRUE(timer_.Add("t", &Record, "id1", 100, 0));
  EXPECT_FALSE(timer_.Add("t", &Record, "id2", 100, 0));
  EXPECT_TRUE(log.Contains("WARN, (CTimer::Add) timer already exists, Id:id2,timer:t timer.cpp:"))
      << log.Dump();

  // Removed but not yet freed: the name is free, and the old entry never runs.
  EXPECT_TRUE(timer_.Delete("t", ""));
  EXPECT_FALSE(timer_.Exists("t"));
  EXPECT_TRUE(timer_.Add("t", &Record, "id3", 100, 0));
  TickAt(1000);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].id, "id3");
}

TEST_F(TimerTest, DeleteMatchesTheIdOnlyWhenOneIsGiven) {
  struct Case {
    const char* id;
    bool removed;
  };
  for (const Case& c : {Case{"", true}, Case{"id1", true}, Case{"other", false}}) {
    SCOPED_TRACE(c.id);
    CTimer timer(Core(), Clock());
    runs_.clear();
    now_ = 0;
    ASSERT_TRUE(timer.Add("t", &Record, "id1", 100, 0));
    ASSERT_TRUE(timer.Add("u", &Record, "id1", 100, 0));
    EXPECT_TRUE(timer.Delete("t", c.id));
    EXPECT_EQ(timer.Exists("t"), !c.removed);
    now_ = 1000;
    timer.Update();
    const std::vector<std::string> expected =
        c.removed ? std::vector<std::string>{"u"} : std::vector<std::string>{"t", "u"};
    EXPECT_EQ(Names(), expected);
  }
}

TEST_F(TimerTest, DeletingFromACallbackSkipsTheDeletedAndFreesThemAfterTheWalk) {
  for (const char* name : {"a", "b", "c"}) timer_.Add(name, &Record, "", 100, 0);
  on_run_ = [this](const std::string& name) {
    if (name != "a") return;
    timer_.Delete("a", "");  // itself
    timer_.Delete("c", "");  // one the walk has not reached
  };
  TickAt(1000);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(timer_.Exists("a"));
  EXPECT_FALSE(timer_.Exists("c"));
  TickAt(2000);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(TimerTest, TimersAddedFromACallbackWaitForTheNextTickWhileTheGroupsGrow) {
  constexpr uint32_t kNewIntervals = 40;  // enough to move the group array several times
  timer_.Add("a", &Record, "", 100, 0);
  timer_.Add("b", &Record, "", 100, 0);  // the walk goes on after the array moved
  bool added = false;
  on_run_ = [&](const std::string&) {
    if (added) return;
    added = true;
    timer_.Add("same", &Record, "", 100, 0);  // behind "b" in the group being walked
    // Due at once by its interval, but added during the pass.
    timer_.Add("zero", &Record, "", 0, 0);
    for (uint32_t i = 1; i <= kNewIntervals; ++i) {
      timer_.Add(("n" + std::to_string(i)).c_str(), &Record, "", i, 0);
    }
  };
  TickAt(1000);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(timer_.group_count(), 2 + kNewIntervals);
  runs_.clear();
  TickAt(2000);
  EXPECT_EQ(runs_.size(), 4 + kNewIntervals);
}

// Groups run in array order. A group emptied by its last timer keeps its
// place and its interval: a timer of that interval comes back to it, and a
// new interval takes the lowest emptied place, not one behind the others.
TEST_F(TimerTest, EmptiedGroupsKeepTheirPlaceInTheOrderOfRuns) {
  timer_.Add("a", &Record, "", 10, 0);  // group 0
  timer_.Add("b", &Record, "", 20, 0);  // group 1
  timer_.Add("c", &Record, "", 30, 0);  // group 2
  timer_.Add("d", &Record, "", 40, 0);  // group 3
  timer_.Delete("b", "");
  timer_.Delete("d", "");
  TickAt(1);  // frees them: groups 1 and 3 are empty
  EXPECT_FALSE(timer_.Exists("b"));
  timer_.Add("e", &Record, "", 50, 0);  // takes group 1
  timer_.Add("f", &Record, "", 40, 0);  // its own interval's group 3
  timer_.Add("g", &Record, "", 60, 0);  // no empty group left: group 4
  EXPECT_EQ(timer_.group_count(), 5u);
  EXPECT_EQ(timer_.LiveCount(), 5u);
  runs_.clear();
  TickAt(1000);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "e", "c", "f", "g"}));
}

// Names are found through an index, whatever their number: a name is taken
// while its timer lives and free again once it is removed, by Delete or by
// its repeat limit, in the same pass.
TEST_F(TimerTest, ManyTimersKeepOneLiveEntryPerName) {
  constexpr int kTimers = 5000;
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_TRUE(timer_.Add(("t" + std::to_string(i)).c_str(), &Record, "x", 10, i % 2 ? 1 : 0));
  }
  EXPECT_EQ(timer_.group_count(), 1u);
  EXPECT_FALSE(timer_.Add("t77", &Record, "x", 10, 0));
  timer_.Delete("t10", "other");  // another id: stays
  EXPECT_TRUE(timer_.Exists("t10"));
  timer_.Delete("t10", "x");
  EXPECT_FALSE(timer_.Exists("t10"));
  TickAt(100);  // every odd one runs its only time
  EXPECT_EQ(runs_.size(), static_cast<size_t>(kTimers - 1));
  EXPECT_FALSE(timer_.Exists("t77"));
  EXPECT_TRUE(timer_.Exists("t78"));
  EXPECT_EQ(timer_.LiveCount(), static_cast<size_t>(kTimers / 2 - 1));
  EXPECT_TRUE(timer_.Add("t77", &Record, "y", 10, 0));
  EXPECT_TRUE(timer_.Add("t10", &Record, "y", 10, 0));
}

TEST_F(TimerTest, TickDifferencesCrossTheWrapOfTheCount) {
  for (uint32_t start : {0xFFFFFC18u, 0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(start);
    CTimer timer(Core(), Clock());
    runs_.clear();
    now_ = start;
    ASSERT_TRUE(timer.Add("t", &Record, "", 1500, 0));
    now_ = start + 1000u;
    timer.Update();
    EXPECT_TRUE(runs_.empty());
    now_ = start + 2000u;
    timer.Update();
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].elapsed, 2000u);
  }
}

TEST_F(TimerTest, CallbackExceptionIsLoggedAndPropagatesLeavingTheTableUsable) {
  LogCapture log;
  timer_.Add("boom", &Throw, "", 100, 0);
  timer_.Add("ok", &Record, "", 200, 0);
  EXPECT_THROW(TickAt(1000), std::runtime_error);
  EXPECT_TRUE(log.Contains("ERROR, (CTimer::Execute) exception timer:boom timer.cpp:"))
      << log.Dump();

  timer_.Delete("boom", "");
  TickAt(2000);
  ASSERT_EQ(Names(), std::vector<std::string>{"ok"});
  EXPECT_EQ(runs_[0].elapsed, 2000u);
}

}  // namespace
