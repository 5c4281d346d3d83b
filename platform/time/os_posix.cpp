/*
 * Breaks seconds down with the C library's reentrant calls, taking the local offset from the
 * tm_gmtoff field.
 */
#include "platform/time/os.h"

namespace platform::time::os {

std::tm LocalTm(std::time_t secs, int64_t* utcOffsetSeconds) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  *utcOffsetSeconds = tm.tm_gmtoff;
  return tm;
}

std::tm UtcTm(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace platform::time::os
