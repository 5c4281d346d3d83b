#pragma once

// The C library's calendar conversions, whose names and signatures differ between POSIX and
// Windows (os_posix.cpp, os_windows.cpp).

#include <cstdint>
#include <ctime>

namespace platform::time::os {

// secs broken down in the local zone (TZ, or the system's zone), with the zone's offset east of
// UTC in *utcOffsetSeconds.
std::tm LocalTm(std::time_t secs, int64_t* utcOffsetSeconds);

// secs broken down in UTC.
std::tm UtcTm(std::time_t secs);

}  // namespace platform::time::os
