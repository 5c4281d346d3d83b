#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "platform/errors/errors.h"

namespace platform {

// A signed 64-bit count of nanoseconds. Every duration of the program is one of these, so that
// each prints in the same compact form ("1.5s", "2m0s", "250ms").
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns_); }

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(a.ns_ * k); }
  friend constexpr Duration operator*(int64_t k, Duration a) { return Duration(a.ns_ * k); }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1'000};
inline constexpr Duration Millisecond{1'000'000};
inline constexpr Duration Second{1'000'000'000};
inline constexpr Duration Minute{60'000'000'000};
inline constexpr Duration Hour{3'600'000'000'000};

// The compact form: "0s", "999ns", "1.5µs", "250ms", "1.5s", "2m0s", "1h0m0s", "-1.5s".
std::string FormatDuration(Duration d);

// Reads a duration written as an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, \u00b5s or \u03bcs, ms, s, m, h): "500ms", "1.5s",
// "1m30s", "-3s", ".5s". A lone "0" (also "+0", "-0") needs no unit. Exact to the nanosecond:
// fractions are truncated, never rounded through floating point. Anything else, and any value
// outside the int64 nanosecond range, is an error.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace platform

template <>
struct fmt::formatter<platform::Duration> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(platform::Duration d, fmt::format_context& ctx) const;
};
