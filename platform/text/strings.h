#pragma once

// ASCII text operations that neither the standard library nor Boost offers in this form. They
// look at bytes only: protocol names, header values and system messages are ASCII where case or
// space matters, and any other byte (UTF-8 included) passes through unchanged. Unlike
// std::tolower, they are defined for every char, negative ones included, and ignore the locale.

#include <string>
#include <string_view>

namespace platform::text {

// c in lower case if it is an ASCII capital letter; c otherwise.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of s when it is one to nine ASCII decimal digits (fixed-width fields of dates and
// times, leading zeros allowed); -1 for anything else, a sign or a space included.
constexpr int ParseDigits(std::string_view s) {
  if (s.empty() || s.size() > 9) return -1;
  int v = 0;
  for (char c : s) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return -1;
    v = v * 10 + static_cast<int>(digit);
  }
  return v;
}

// s with its ASCII capital letters in lower case.
std::string ToLower(std::string_view s);

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view Trim(std::string_view s);

}  // namespace platform::text
