#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/errors/errors.h"

namespace platform {

// A point in time with nanosecond resolution. Which zone it is shown in is decided where it is
// broken down (InLocal / InUtc), not carried with it.
using Time = std::chrono::system_clock::time_point;

// The current time from the system clock.
Time Now();

// A time broken down into calendar fields in one zone.
struct CivilTime {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 only for a leap second the zone database reports)
  int nanosecond = 0;
  int yearDay = 0;             // 1..366
  int64_t utcOffsetSeconds = 0;  // east of UTC is positive
};

// t in the process's local zone (TZ, or the system's zone).
CivilTime InLocal(Time t);
// t in UTC.
CivilTime InUtc(Time t);

// The time that the given UTC calendar fields name. Fails, naming the bad field, for a month
// outside 1..12, a day the month lacks, hour >= 24, minute or second >= 60, a year Time can't hold.
Result<Time> FromUtcCivil(int year, int month, int day, int hour, int minute, int second,
                          int nanosecond);

// RFC 3339 to the second with the zone offset, "Z" for UTC: 2024-03-05T14:07:09+08:00.
std::string FormatRFC3339(const CivilTime& c);

}  // namespace platform
