#include "server/crash/crash_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for the test's life and puts the previous value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

TEST(CrashClock, BreaksDownLikeGmtime) {
  const time_t cases[] = {
      0,                              // the epoch
      Utc(1999, 12, 31, 23, 59, 59),  // century ends
      Utc(2000, 2, 29, 12, 0, 0),     // leap day of a 400-year
      Utc(2024, 2, 29, 23, 59, 59),   // leap day
      Utc(2024, 3, 1, 0, 0, 0),       // the day after
      Utc(2100, 2, 28, 23, 59, 59),   // no leap day in 2100
      Utc(2100, 3, 1, 0, 0, 0),       //
      Utc(2038, 1, 19, 3, 14, 8),     // past 32-bit time
      Utc(9999, 12, 31, 23, 59, 59),  // the widest year the name pattern shows
      Utc(1969, 12, 31, 23, 59, 59),  // before the epoch
  };
  for (const time_t seconds : cases) {
    struct tm expected;
    ASSERT_NE(gmtime_r(&seconds, &expected), nullptr);
    const DumpTime got = BreakDownMilliseconds(static_cast<int64_t>(seconds) * 1000 + 987);
    SCOPED_TRACE(seconds);
    EXPECT_EQ(got.year, expected.tm_year + 1900);
    EXPECT_EQ(got.month, expected.tm_mon + 1);
    EXPECT_EQ(got.day, expected.tm_mday);
    EXPECT_EQ(got.hour, expected.tm_hour);
    EXPECT_EQ(got.minute, expected.tm_min);
    EXPECT_EQ(got.second, expected.tm_sec);
    EXPECT_EQ(got.millisecond, 987);
  }
}

TEST(CrashClock, FormatsTheDumpName) {
  const DumpTime time = {2024, 2, 9, 3, 4, 5, 7};
  char name[kMaxDumpName + 1];
  const size_t length = FormatDumpName("workshop", time, name, sizeof(name));
  EXPECT_EQ(std::string(name), "[workshop]DUMP20240209030405007.dmp");
  EXPECT_EQ(length, std::string(name).size());

  char small[20];
  EXPECT_EQ(FormatDumpName("workshop", time, small, sizeof(small)), 0u);
  EXPECT_EQ(small[0], '\0');
  // Over the name limit even with room in the buffer.
  const std::string long_name(kMaxDumpName, 'n');
  std::string big(2 * kMaxDumpName, 'x');
  EXPECT_EQ(FormatDumpName(long_name.c_str(), time, &big[0], big.size()), 0u);
}

// The prepared offsets must agree with localtime_r on both sides of every
// change over the two years, in zones with summer time, with half-hour
// summer time and with an offset of 5:45.
TEST(CrashClock, OffsetsMatchLocaltimeAcrossChanges) {
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "Asia/Kathmandu"};
  const time_t start = Utc(2024, 1, 15, 10, 30, 0);
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    CCrashClock clock;
    clock.Prepare(start);
    int mismatches = 0;
    // Changes fall on whole or half hours: probe each and the second before.
    for (time_t t = start; t < start + 2 * 365 * 86400; t += 1800) {
      for (const time_t probe : {t - 1, t}) {
        struct tm local;
        localtime_r(&probe, &local);
        if (clock.OffsetAt(probe) != local.tm_gmtoff && ++mismatches < 5) {
          ADD_FAILURE() << "at " << probe << ": " << clock.OffsetAt(probe) << " vs "
                        << local.tm_gmtoff;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(CrashClock, NowIsTheLocalTime) {
  ScopedZone scoped("Asia/Kathmandu");
  CCrashClock clock;
  // time() reads the coarse clock, which can trail CLOCK_REALTIME by a tick
  // across a second boundary; read the clock Now() reads.
  const auto seconds = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  clock.Prepare(seconds());
  const time_t before = seconds();
  const DumpTime now = clock.Now();
  const time_t after = seconds();
  // Rebuild the seconds from the fields as if they were UTC, then undo the
  // zone's offset: the result lies between the two readings.
  const time_t as_utc = Utc(now.year, now.month, now.day, now.hour, now.minute, now.second);
  EXPECT_GE(as_utc - (5 * 3600 + 45 * 60), before);
  EXPECT_LE(as_utc - (5 * 3600 + 45 * 60), after);
}

}  // namespace
