/*
 * Reads the local time through one atomic function pointer, where null stands for the system
 * clock.
 */
#include "base/local_time.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<LocalClock> g_clock{nullptr};
}

LocalTime SystemLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  return LocalTime{parts.tm_year + 1900,
                   parts.tm_mon + 1,
                   parts.tm_mday,
                   parts.tm_hour,
                   parts.tm_min,
                   parts.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

LocalTime NowLocal() {
  // Loaded once, so that the null test and the call use the same pointer even if the clock is
  // replaced in between.
  LocalClock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : SystemLocalTime();
}

void SetLocalClock(LocalClock clock) { g_clock.store(clock, std::memory_order_release); }
