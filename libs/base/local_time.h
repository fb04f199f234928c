// Local wall-clock time with milliseconds, behind a replaceable clock so
// tests can stand at any moment (midnight, for instance).
// Thread: any. The clock is replaced only while no other thread reads it.
#pragma once

struct LocalTime {
  int year;   // e.g. 2026
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
  int millisecond;
};

using LocalClock = LocalTime (*)();

// The system's local time (CLOCK_REALTIME and localtime_r).
LocalTime SystemLocalTime();

// The clock every time stamp and dated file name of the process uses.
LocalTime NowLocal();

// Replaces the clock; nullptr restores the system clock.
void SetLocalClock(LocalClock clock);
