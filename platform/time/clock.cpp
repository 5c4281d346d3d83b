#include "platform/time/clock.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "platform/time/os.h"

namespace platform {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

CivilTime fromTm(const std::tm& tm, int nanosecond, int64_t utcOffsetSeconds) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = nanosecond;
  c.yearDay = tm.tm_yday + 1;
  c.utcOffsetSeconds = utcOffsetSeconds;
  return c;
}

// Whole seconds (floored, so times before 1970 keep a non-negative nanosecond part) and the rest.
// Worked out on the nanosecond count: the floored seconds of the earliest Time do not fit in
// nanoseconds again, so subtracting them as a duration would overflow.
std::pair<std::time_t, int> split(Time t) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = count / kPerSecond;
  int64_t ns = count % kPerSecond;
  if (ns < 0) {
    ns += kPerSecond;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(ns)};
}

}  // namespace

Time Now() { return std::chrono::system_clock::now(); }

CivilTime InLocal(Time t) {
  auto [secs, ns] = split(t);
  int64_t offset = 0;
  std::tm tm = time::os::LocalTm(secs, &offset);
  return fromTm(tm, ns, offset);
}

CivilTime InUtc(Time t) {
  auto [secs, ns] = split(t);
  return fromTm(time::os::UtcTm(secs), ns, 0);
}

Result<Time> FromUtcCivil(int year, int month, int day, int hour, int minute, int second,
                          int nanosecond) {
  using namespace std::chrono;
  if (month < 1 || month > 12) return Error::Format("month out of range: {}", month);
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day < 1 ? 0 : day))};
  if (day < 1 || !ymd.ok()) return Error::Format("day out of range: {}", day);
  if (hour < 0 || hour > 23) return Error::Format("hour out of range: {}", hour);
  if (minute < 0 || minute > 59) return Error::Format("minute out of range: {}", minute);
  if (second < 0 || second > 59) return Error::Format("second out of range: {}", second);
  // Time counts nanoseconds in 64 bits, from 1677-09-21 to 2262-04-11; converting a date
  // outside that range would overflow, so it is refused (a backup named for the year 1012).
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86'400 + hour * 3'600 +
                 minute * 60 + second + nanosecond / kNanosPerSecond;
  int64_t frac = nanosecond % kNanosPerSecond;
  if (secs < 0 && frac > 0) {
    // Borrow a second so that the earliest second of the range does not overflow on the way.
    secs += 1;
    frac -= kNanosPerSecond;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, frac, &ns)) {
    return Error::Format("year out of range: {}", year);
  }
  return Time(duration_cast<system_clock::duration>(nanoseconds(ns)));
}

std::string FormatRFC3339(const CivilTime& c) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    int64_t off = c.utcOffsetSeconds < 0 ? -c.utcOffsetSeconds : c.utcOffsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", c.utcOffsetSeconds < 0 ? '-' : '+', off / 3600,
                       off / 60 % 60);
  }
  return out;
}

}  // namespace platform
