// Time stamps: the log's layout read and written, and the --since/--until values.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "platform/time/clock.h"
#include "tools/report/records/records.h"

namespace report {

using platform::text::ParseDigits;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Millis> ParseStamp(std::string_view s) {
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.') {
    return std::nullopt;
  }
  // Lines of one minute share the date, hour and minute: parse them once.
  thread_local uint64_t lastPrefix[2] = {};
  thread_local int64_t lastMinute = 0;
  const char* p = s.data();
  uint64_t prefix[2];
  std::memcpy(prefix, p, 16);
  if (prefix[0] != lastPrefix[0] || prefix[1] != lastPrefix[1]) {
    const int y = ParseDigits(s.substr(0, 4)), mo = ParseDigits(s.substr(5, 2)),
              d = ParseDigits(s.substr(8, 2)), h = ParseDigits(s.substr(11, 2)),
              mi = ParseDigits(s.substr(14, 2));
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h < 0 || h > 23 || mi < 0 ||
        mi > 59) {
      return std::nullopt;
    }
    lastMinute = (daysFromCivil(y, mo, d) * 24 + h) * 60 + mi;
    lastPrefix[0] = prefix[0];
    lastPrefix[1] = prefix[1];
  }
  const int sec = ParseDigits(s.substr(17, 2)), ms = ParseDigits(s.substr(20, 3));
  if (sec < 0 || sec > 59 || ms < 0) return std::nullopt;
  return lastMinute * 60'000 + sec * 1000 + ms;
}

std::string FormatStamp(Millis t) {
  int64_t days = FloorDiv(t, kDayMs);
  int64_t msOfDay = t - days * kDayMs;
  // Civil date from days (inverse of daysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", y, m, d,
                     msOfDay / 3'600'000, msOfDay / 60'000 % 60, msOfDay / 1000 % 60,
                     msOfDay % 1000);
}

platform::Duration ToDuration(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  return platform::Duration(std::clamp(ms, -kMost, kMost) * 1'000'000);
}

std::string FormatMillis(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  if (ms > -kMost && ms < kMost) return platform::FormatDuration(ToDuration(ms));
  // Past what nanoseconds hold: hours, minutes and seconds straight from the milliseconds.
  uint64_t a = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string out = fmt::format("{}{}h{}m{}", ms < 0 ? "-" : "", a / 3'600'000, a / 60'000 % 60,
                                a / 1000 % 60);
  if (a % 1000 != 0) {
    std::string frac = fmt::format("{:03d}", a % 1000);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

platform::Result<Millis> ParseTimeArg(std::string_view text) {
  std::string full(text);
  if (full.size() > 10 && full[10] == 'T') full[10] = ' ';
  static constexpr std::string_view kTail = " 00:00:00.000";
  // Complete a shorter form with zeros: date, date + minutes, date + seconds.
  if (full.size() == 10 || full.size() == 16 || full.size() == 19) {
    full += kTail.substr(full.size() - 10);
  }
  auto t = ParseStamp(full);
  if (!t) {
    return platform::Error::Format(
        "invalid time \"{}\": want YYYY-MM-DD[ HH:MM[:SS[.mmm]]] in local time", text);
  }
  return *t;
}

Millis LocalNow() {
  platform::CivilTime c = platform::InLocal(platform::Now());
  auto t = platform::FromUtcCivil(c.year, c.month, c.day, c.hour, c.minute, std::min(c.second, 59),
                                  c.nanosecond);
  if (!t.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

platform::Result<Millis> ParseSinceArg(std::string_view text, Millis now) {
  auto t = ParseTimeArg(text);
  if (t.ok()) return *t;
  auto d = platform::ParseDuration(text);
  if (d.ok() && d->Nanoseconds() > 0) return now - d->Nanoseconds() / 1'000'000;
  return platform::Error::Format(
      "invalid time \"{}\": want YYYY-MM-DD[ HH:MM[:SS[.mmm]]] in local time, or a span back "
      "from now such as 5m or 1h",
      text);
}

}  // namespace report
