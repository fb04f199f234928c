// Local time for the crash reporter's dump file names, readable inside a
// signal handler. localtime_r may take a lock and read the time zone file, so
// the UTC offsets in force are worked out ahead, when the reporter is
// installed, and the handler only does arithmetic on CLOCK_REALTIME.
// Owned by the crash reporter. Prepare: one thread, before any handler can
// run; Now and OffsetAt: any thread, async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/local_time.h"

// The same calendar fields as every other local time of the process.
using DumpTime = LocalTime;

// Calendar fields of `ms` milliseconds after 1970-01-01 00:00:00 of the same
// zone (proleptic Gregorian calendar; negative counts are earlier).
DumpTime BreakDownMilliseconds(int64_t ms);

// Dump file names stay within this many characters, the limit they have
// always had.
constexpr size_t kMaxDumpName = 259;

// Writes "[<name>]DUMP<yyyymmddhhmmssmmm>.dmp" with a terminating NUL into
// `out`. Returns the name's length, or 0 when it is longer than
// kMaxDumpName or does not fit into `size` bytes. Async-signal-safe.
size_t FormatDumpName(const char* name, const DumpTime& time, char* out, size_t size);

class CCrashClock {
 public:
  // Records the offset in force at `now` and every change of it over the
  // following two years. A process that runs longer keeps the last offset.
  void Prepare(time_t now);

  // Seconds east of UTC at `t`, as localtime_r would report for times from
  // the preparation on (earlier times get the first offset).
  long OffsetAt(time_t t) const;

  // The local time now.
  DumpTime Now() const;

 private:
  // Two changes a year at most in every zone in use; spare room for zones
  // that moved their rules inside the window.
  static constexpr int kMaxChanges = 16;

  // change_at_[0] is the preparation time; offset_[i] holds from
  // change_at_[i] up to change_at_[i + 1].
  time_t change_at_[kMaxChanges] = {};
  long offset_[kMaxChanges] = {};
  int count_ = 0;
};
