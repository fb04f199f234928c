// Repeating timers.
#include <time.h>

#include <cstdlib>

#include "tests/libnetwork/net_fixture.h"

namespace net_test {
namespace {

using NetWorkTimer = NetWorkTest;

// The clock libevent schedules the engine's timers on: CLOCK_MONOTONIC_COARSE
// on Linux, unless the base is made precise, which CNetWork never asks for
// and libevent's EVENT_PRECISE_TIMER variable would.
clockid_t TimerClock() {
  return std::getenv("EVENT_PRECISE_TIMER") ? CLOCK_MONOTONIC : CLOCK_MONOTONIC_COARSE;
}

// The shortest report a timer of `interval_ms` may give, in seconds. An
// expiry comes no earlier than the interval on that clock, and a report is
// the loop's wall-clock time, which libevent derives from that clock and an
// offset to the wall clock: the report falls short of the interval only by
// less than one tick of the clock, when the first report measures from a
// precise reading at creation between passes, or when libevent re-measures
// the offset (every five seconds). The timeval the loop keeps time in adds
// one microsecond of rounding.
double ShortestReport(int interval_ms) {
  timespec tick{};
  EXPECT_EQ(clock_getres(TimerClock(), &tick), 0);
  const double granularity = static_cast<double>(tick.tv_sec) + tick.tv_nsec / 1e9;
  return interval_ms / 1000.0 - granularity - 1e-6;
}

TEST_F(NetWorkTimer, RepeatsUntilItsCallbackDeletesIt) {
  const int timer = net_.CreateTimer(20, &Recorder::OnTimer, &rec_);
  ASSERT_EQ(timer, 1);
  rec_.timer_hook = [&](int id) {
    if (id == timer && rec_.ticks.size() == 3) {
      EXPECT_TRUE(net_.DeleteTimer(id));
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return rec_.ticks.size() == 3; }));
  // A second timer shows time passing; the deleted one stays silent.
  const int clock = net_.CreateTimer(20, &Recorder::OnTimer, &rec_);
  ASSERT_EQ(clock, 2);
  ASSERT_TRUE(PumpUntil([&] { return rec_.ticks.size() == 6; }));
  for (size_t i = 0; i < rec_.ticks.size(); ++i) {
    EXPECT_EQ(rec_.ticks[i].timer_id, i < 3 ? timer : clock);
    // Each report measures from the previous expiry (the first from the
    // creation), and a timer never fires before its interval.
    EXPECT_GE(rec_.ticks[i].elapsed, ShortestReport(20)) << "tick " << i;
  }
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
  // Made inside a callback, the new timer measures from the loop's time.
  EXPECT_GE(rec_.ticks.back().elapsed, ShortestReport(5));
  EXPECT_FALSE(net_.DeleteTimer(victim));
}

}  // namespace
}  // namespace net_test
