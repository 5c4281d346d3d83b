#include "platform/time/duration.h"

#include <cstdint>
#include <limits>

namespace platform {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The nanoseconds in one of the unit, or 0 when the unit is unknown.
uint64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // "us", the micro sign U+00B5 and the Greek small letter mu U+03BC.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// floor(0.<digits> * unit), exactly, for any number of digits. Multiplying the decimal digits
// by unit from the right leaves the integer part in the carry; the carry stays below unit, so
// digit * unit + carry never overflows for the units above.
uint64_t fractionNanoseconds(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Error::New("invalid duration");

  uint64_t total = 0;  // magnitude in nanoseconds, at most kMaxMagnitude
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (whole.empty() && fraction.empty()) return Error::New("invalid duration");
    s.remove_prefix(i);

    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    if (unitText.empty()) return Error::New("missing unit in duration");
    uint64_t unit = unitNanoseconds(unitText);
    if (unit == 0) return Error::New("unknown unit in duration");

    uint64_t count = 0;
    for (char c : whole) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      if (count > (kMaxMagnitude - digit) / 10) return Error::New("duration out of range");
      count = count * 10 + digit;
    }
    if (count > kMaxMagnitude / unit) return Error::New("duration out of range");
    uint64_t piece = count * unit;
    uint64_t fractionPart = fractionNanoseconds(fraction, unit);
    if (piece > kMaxMagnitude - fractionPart) return Error::New("duration out of range");
    piece += fractionPart;
    if (total > kMaxMagnitude - piece) return Error::New("duration out of range");
    total += piece;
  }

  if (negative) {
    // -2^63 is representable; its magnitude is not, so negate in unsigned arithmetic.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::New("duration out of range");
  }
  return Duration(static_cast<int64_t>(total));
}

}  // namespace platform
