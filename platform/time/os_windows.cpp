#include <chrono>

#include "platform/time/os.h"

namespace platform::time::os {

// From the calendar arithmetic of <chrono>, which, unlike the C runtime's gmtime, takes any
// time, those before 1970 included.
std::tm UtcTm(std::time_t secs) {
  using namespace std::chrono;
  sys_seconds t{seconds(secs)};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count());
  return tm;
}

// The C runtime follows TZ when it is set (in its own form, such as "CST-8") and the system's
// zone otherwise. Its tm has no offset field, so the offset is what the local calendar fields
// are ahead of the UTC seconds. It refuses times before 1970; those are shown in UTC.
std::tm LocalTm(std::time_t secs, int64_t* utcOffsetSeconds) {
  using namespace std::chrono;
  std::tm tm{};
  if (localtime_s(&tm, &secs) != 0) {
    *utcOffsetSeconds = 0;
    return UtcTm(secs);
  }
  sys_days day =
      year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  int64_t local =
      day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  *utcOffsetSeconds = local - static_cast<int64_t>(secs);
  return tm;
}

}  // namespace platform::time::os
