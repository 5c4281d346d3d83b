#pragma once

// The fixed parts of a format string ({} for each value): what a reader of the formatted text
// recognises it by. Constexpr only, so constants-only headers can use it without linking.

#include <string_view>

namespace platform::text {

// The text before a format's first value.
constexpr std::string_view FormatLead(std::string_view format) {
  return format.substr(0, format.find("{}"));
}

// The text between a format's nth value and the next one (n from 1).
constexpr std::string_view FormatBetween(std::string_view format, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = format.find("{}", at) + 2;
  return format.substr(at, format.find("{}", at) - at);
}

}  // namespace platform::text
