// Time stamps: the log's layout read and written, and the --since/--until values.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "platform/time/clock.h"
#include "tools/report/records/records.h"

namespace report {

namespace ch = std::chrono;
using platform::text::ParseDigits;

// The separators and the length of 23 are checked first, so the fixed offsets used below stay
// inside the text and only the digits between them remain to be judged.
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
  // The saved prefix starts as zero bytes, which cannot match a text that passed the separator
  // checks, so the first call on a thread takes this branch.
  if (prefix[0] != lastPrefix[0] || prefix[1] != lastPrefix[1]) {
    const int y = ParseDigits(s.substr(0, 4)), mo = ParseDigits(s.substr(5, 2)),
              d = ParseDigits(s.substr(8, 2)), h = ParseDigits(s.substr(11, 2)),
              mi = ParseDigits(s.substr(14, 2));
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
    const ch::year_month_day date{ch::year(y), ch::month(static_cast<unsigned>(mo)),
                                  ch::day(static_cast<unsigned>(d))};
    // Refuses days the calendar lacks, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;
    // Minutes since 1970, negative before it: 1969-12-31 23:59 gives (-1 * 24 + 23) * 60 + 59 =
    // -1, and 59.999 seconds added below make -1 ms.
    lastMinute = (ch::sys_days(date).time_since_epoch().count() * 24 + h) * 60 + mi;
    // Saved only once the date, hour and minute have passed, since a later match skips those
    // checks.
    lastPrefix[0] = prefix[0];
    lastPrefix[1] = prefix[1];
  }
  const int sec = ParseDigits(s.substr(17, 2)), ms = ParseDigits(s.substr(20, 3));
  if (sec < 0 || sec > 59 || ms < 0) return std::nullopt;
  return lastMinute * 60'000 + sec * 1000 + ms;
}

std::string FormatStamp(Millis t) {
  const ch::sys_time<ch::milliseconds> at{ch::milliseconds(t)};
  // Rounding down keeps the time of day non-negative: -1 ms falls on day -1 with 86,399,999 ms
  // left, printed as 23:59:59.999.
  const ch::sys_days day = ch::floor<ch::days>(at);
  const ch::year_month_day date{day};
  const ch::hh_mm_ss<ch::milliseconds> time{at - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

platform::Duration ToDuration(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  // The clamp comes before the multiplication, which would otherwise overflow.
  return platform::Duration(std::clamp(ms, -kMost, kMost) * 1'000'000);
}

std::string FormatMillis(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  // Inside these bounds ToDuration does not clamp, so the result is exact.
  if (ms > -kMost && ms < kMost) return platform::FormatDuration(ToDuration(ms));
  // Past what nanoseconds hold: hours, minutes and seconds straight from the milliseconds.
  uint64_t a = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  // The magnitude is negated as unsigned because INT64_MIN has no positive counterpart in Millis.
  std::string out = fmt::format("{}{}h{}m{}", ms < 0 ? "-" : "", a / 3'600'000, a / 60'000 % 60,
                                a / 1000 % 60);
  if (a % 1000 != 0) {
    // Padding keeps 5 ms as "005", and 990 is trimmed to "99". The remainder is not zero, so the
    // trimming stops at a digit.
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
    // The tail's offset is the length minus 10: 16 characters take ":00.000" and 19 take ".000",
    // each reaching 23.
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
  // The local clock's fields are converted as if they were UTC, which gives the zone-free count
  // ParseStamp produces. A leap second is held at 59.
  auto t = platform::FromUtcCivil(c.year, c.month, c.day, c.hour, c.minute, std::min(c.second, 59),
                                  c.nanosecond);
  if (!t.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

platform::Result<Millis> ParseSinceArg(std::string_view text, Millis now) {
  auto t = ParseTimeArg(text);
  if (t.ok()) return *t;
  auto d = platform::ParseDuration(text);
  // A span must be positive; "5m" gives now - 300,000.
  if (d.ok() && d->Nanoseconds() > 0) return now - d->Nanoseconds() / 1'000'000;
  return platform::Error::Format(
      "invalid time \"{}\": want YYYY-MM-DD[ HH:MM[:SS[.mmm]]] in local time, or a span back "
      "from now such as 5m or 1h",
      text);
}

}  // namespace report
