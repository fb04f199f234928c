// Repeating timers.
#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

using NetWorkTimer = NetWorkTest;

TEST_F(NetWorkTimer, RepeatsUntilItsCallbackDeletesIt) {
  const int timer = net_.CreateTimer(20, &Recorder::OnTimer, &rec_);
  ASSERT_EQ(timer, 1);
  rec_.timer_hook = [&](int id) {
    if (id == timer && rec_.ticks.size() == 3) {
      EXPECT_TRUE(net_.DeleteTimer(id));
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return rec_.ticks.size() == 3; }));
  for (const Recorder::Tick& tick : rec_.ticks) {
    EXPECT_EQ(tick.timer_id, timer);
    // Each report measures from the previous expiry (the first from the
    // creation), and a timer never fires before its interval.
    EXPECT_GE(tick.elapsed, 0.015f);
  }
  // A second timer shows time passing; the deleted one stays silent.
  const int clock = net_.CreateTimer(20, &Recorder::OnTimer, &rec_);
  ASSERT_EQ(clock, 2);
  ASSERT_TRUE(PumpUntil([&] { return rec_.ticks.size() == 6; }));
  for (size_t i = 3; i < rec_.ticks.size(); ++i) EXPECT_EQ(rec_.ticks[i].timer_id, clock);
  EXPECT_FALSE(net_.DeleteTimer(timer));
}

TEST_F(NetWorkTimer, CallbackMayCreateTimersAndDeleteOthers) {
  const int first = net_.CreateTimer(5, &Recorder::OnTimer, &rec_);
  const int victim = net_.CreateTimer(60000, &Recorder::OnTimer, &rec_);
  int created = -1;
  rec_.timer_hook = [&](int id) {
    if (id == first && created < 0) {
      EXPECT_TRUE(net_.DeleteTimer(victim));
      created = net_.CreateTimer(5, &Recorder::OnTimer, &rec_);
      EXPECT_TRUE(net_.DeleteTimer(first));
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return created > 0 && rec_.ticks.back().timer_id == created; }));
  EXPECT_EQ(created, 3);
  EXPECT_FALSE(net_.DeleteTimer(victim));
}

}  // namespace
}  // namespace net_test
