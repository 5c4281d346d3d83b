#include <chrono>

#include "platform/time/os.h"

namespace platform::os {

// The C runtime follows TZ when it is set (in its own form, such as "CST-8") and the system's
// zone otherwise. Its tm has no offset field, so the offset is what the local calendar fields
// are ahead of the UTC seconds.
std::tm LocalTm(std::time_t secs, int64_t* utcOffsetSeconds) {
  using namespace std::chrono;
  std::tm tm{};
  localtime_s(&tm, &secs);
  sys_days day =
      year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  int64_t local =
      day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  *utcOffsetSeconds = local - static_cast<int64_t>(secs);
  return tm;
}

std::tm UtcTm(std::time_t secs) {
  std::tm tm{};
  gmtime_s(&tm, &secs);
  return tm;
}

}  // namespace platform::os
