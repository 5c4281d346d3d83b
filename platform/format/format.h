#pragma once

// How values print in the program's messages. Messages are built with {fmt}; this header adds
// the program's own forms so that call sites read like the message formats:
//   text, byte strings  "{}"        unchanged
//   Duration            "{}"        compact form (platform/time/duration.h)
//   Error               "{}"        its message (platform/errors/errors.h)
//   List{texts}         "{}"        "[a b]", "[]" when empty
//   Rune                "{}"        the code point, UTF-8 encoded
//   integers            "{}"        decimal
//   Quote(text)                     double-quoted with backslash escapes

#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/errors/errors.h"
#include "platform/time/duration.h"

namespace platform {

// A character held as a 32-bit code point; prints UTF-8 encoded. Invalid code points print
// as U+FFFD.
struct Rune {
  char32_t codePoint;
};

// The length of the valid UTF-8 sequence at the start of text (1 to 4), or 0 when its bytes are
// not one (or text is empty).
size_t Utf8SequenceLength(std::string_view text);

// Appends the UTF-8 encoding of cp (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD; valid
// text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// and non-printing characters as \xHH, \uHHHH or \UHHHHHHHH, bytes that are not valid UTF-8 as
// \xHH; printable characters, non-ASCII ones included, unchanged.
std::string Quote(std::string_view text);

// A list of texts as messages show it: "[a b]", "[]" when empty. A wrapper of our own rather
// than a formatter for std::vector, which is a standard type that {fmt}'s ranges support also
// formats (differently). It refers to the list: use it within the format call.
struct List {
  const std::vector<std::string>& items;
};

}  // namespace platform

template <>
struct fmt::formatter<platform::Rune> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(platform::Rune r, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<platform::List> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const platform::List& list, fmt::format_context& ctx) const;
};
