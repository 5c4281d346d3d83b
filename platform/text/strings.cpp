/*
 * Lowers ASCII text into a new string, and trims it by narrowing a view without copying.
 */
#include "platform/text/strings.h"

namespace platform::text {
namespace {

constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Resolves to the char overload, so this does not recurse.
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Still points into the caller's buffer, which must outlive it.
  return s;
}

}  // namespace platform::text
