#include "platform/time/duration.h"

#include <fmt/format.h>

namespace platform {
namespace {

// Writes v / 10^prec with up to prec decimals, trailing zeros and a bare point dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.Nanoseconds();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude of INT64_MIN does not fit in int64_t; unsigned arithmetic keeps it exact.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    u = ~u + 1;
  }
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000ULL) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secondsPart = u % 60'000'000'000ULL;  // seconds with nanoseconds, under a minute
  uint64_t totalMinutes = u / 60'000'000'000ULL;
  uint64_t hours = totalMinutes / 60;
  uint64_t minutes = totalMinutes % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (totalMinutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  appendFraction(out, secondsPart, 9);
  out += 's';
  return out;
}

}  // namespace platform

fmt::format_context::iterator fmt::formatter<platform::Duration>::format(
    platform::Duration d, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(platform::FormatDuration(d), ctx);
}
