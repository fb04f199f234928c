/*
 * Turns the system clock into local calendar fields and a dump file name by arithmetic alone, once
 * the UTC offsets have been tabulated. Prepare has to run first: it asks libc for the offsets and
 * stores the seconds at which they change. Now then adds the tabulated offset to CLOCK_REALTIME
 * and splits the sum into fields, which FormatDumpName writes into the caller's buffer. Without
 * Prepare the table holds zeros and the result is UTC.
 */
#include "server/crash/crash_clock.h"

#include <cstring>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kHorizonDays = 2 * 366;

// Used by Prepare alone; a time libc cannot convert counts as UTC.
long OffsetFromLibc(time_t t) {
  struct tm parts;
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

// Rounds down where C++ division rounds toward zero: -1 ms gives day -1, not day 0, so the time of
// day left over is never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Appends `value` with at least `width` digits; false when `out` is full.
bool AppendNumber(char* out, size_t size, size_t* at, int64_t value, int width) {
  char digits[24];
  int n = 0;
  // Negating as unsigned also gives the right magnitude for the lowest int64_t, where a signed
  // negation would overflow.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  if (value < 0) digits[n++] = '-';
  // The digits were made last one first. Requiring one byte more than they take keeps room for the
  // NUL.
  if (*at + n >= size) return false;
  while (n > 0) out[(*at)++] = digits[--n];
  return true;
}

bool AppendText(char* out, size_t size, size_t* at, const char* text) {
  const size_t length = std::strlen(text);
  if (*at + length >= size) return false;
  std::memcpy(out + *at, text, length);
  *at += length;
  return true;
}

}  // namespace

DumpTime BreakDownMilliseconds(int64_t ms) {
  const int64_t days = FloorDiv(ms, kSecondsPerDay * 1000);
  const int64_t in_day = ms - days * kSecondsPerDay * 1000;

  // Days to civil date (H. Hinnant's algorithm): eras of 400 years, years
  // counted from March so the leap day ends the year.
  const int64_t z = days + 719468;
  // Day 0 is now 1 March of year 0, and 146097 days make 400 years. For 1970-01-01, z is 719468,
  // the era 4, the day of the era 135080, the year of the era 369 and the day of the year 306.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March take 153 days. Day 306 gives month 10, which becomes January, day 1.
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;

  DumpTime t;
  t.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  t.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February close a year counted from March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  t.year = static_cast<int>(year_of_era + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(in_day / 3600000);
  t.minute = static_cast<int>(in_day / 60000 % 60);
  t.second = static_cast<int>(in_day / 1000 % 60);
  t.millisecond = static_cast<int>(in_day % 1000);
  return t;
}

size_t FormatDumpName(const char* name, const DumpTime& time, char* out, size_t size) {
  // A larger buffer does not lift the name limit; the extra byte is the NUL.
  if (size > kMaxDumpName + 1) size = kMaxDumpName + 1;
  size_t at = 0;
  const bool fits =
      AppendText(out, size, &at, "[") && AppendText(out, size, &at, name) &&
      AppendText(out, size, &at, "]DUMP") && AppendNumber(out, size, &at, time.year, 4) &&
      AppendNumber(out, size, &at, time.month, 2) && AppendNumber(out, size, &at, time.day, 2) &&
      AppendNumber(out, size, &at, time.hour, 2) && AppendNumber(out, size, &at, time.minute, 2) &&
      AppendNumber(out, size, &at, time.second, 2) &&
      AppendNumber(out, size, &at, time.millisecond, 3) && AppendText(out, size, &at, ".dmp");
  if (!fits) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  out[at] = '\0';
  return at;
}

void CCrashClock::Prepare(time_t now) {
  count_ = 1;
  change_at_[0] = now;
  offset_[0] = OffsetFromLibc(now);
  // Day steps find each change; halving the day then finds its second.
  for (int day = 1; day <= kHorizonDays && count_ < kMaxChanges; ++day) {
    const time_t probe = now + day * kSecondsPerDay;
    const long offset = OffsetFromLibc(probe);
    if (offset == offset_[count_ - 1]) continue;
    time_t before = probe - kSecondsPerDay;  // old offset
    time_t after = probe;                    // new offset
    while (after - before > 1) {
      const time_t middle = before + (after - before) / 2;
      // `before` keeps the old offset and `after` the new one, so about 17 halvings of a day leave
      // `after` on the first second of the change.
      if (OffsetFromLibc(middle) == offset) {
        after = middle;
      } else {
        before = middle;
      }
    }
    change_at_[count_] = after;
    offset_[count_] = offset;
    ++count_;
  }
}

long CCrashClock::OffsetAt(time_t t) const {
  long offset = offset_[0];
  // The changes ascend, so the scan stops at the first later one; at the very second of a change
  // the new offset holds.
  for (int i = 1; i < count_ && change_at_[i] <= t; ++i) offset = offset_[i];
  return offset;
}

DumpTime CCrashClock::Now() const {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local_ms =
      (static_cast<int64_t>(now.tv_sec) + OffsetAt(now.tv_sec)) * 1000 + now.tv_nsec / 1000000;
  return BreakDownMilliseconds(local_ms);
}
