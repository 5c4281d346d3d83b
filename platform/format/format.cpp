/*
 * Turns text of uncertain encoding into valid UTF-8 or into a quoted, escaped form, and supplies
 * the fmt output for two of the platform's types. Reading goes through one strict decoder, whose
 * length of 0 tells its callers to treat a single byte as bad and move on by one. Writing a code
 * point as bytes has one encoder, used for replacement characters and for formatting a Rune.
 * Nothing here keeps state between calls.
 */
#include "platform/format/format.h"

#include <fmt/format.h>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length, or
// length 0 when the bytes are not valid UTF-8 (overlong, surrogate, truncated, out of range).
std::pair<char32_t, size_t> decodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // s must not be empty, since its first byte is read before any length check; each caller tests
  // for that first.
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min catches overlong forms, which have a well-formed bit pattern: C0 AF yields 0x2F, below the
  // 0x80 a two-byte sequence must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Printable: not a control character (C0, DEL, C1), not a line/paragraph separator, not a
// byte-order mark or other format character we know to be invisible, not a non-character.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return false;
  // The mask matches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // ASCII runs, the usual text, are copied whole.
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(text.substr(0, ascii));
      text.remove_prefix(ascii);
      continue;
    }
    auto [cp, len] = decodeUtf8(text);
    if (len == 0) {
      AppendUtf8(out, kReplacement);
      // Skipping just one byte lets decoding resume at the next possible start. A truncated E2 82
      // therefore becomes two replacement characters, and the result can outgrow the reserved
      // size.
      len = 1;
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

// 0 means either empty or invalid, so a loop advancing by this result must handle 0 itself or it
// will not progress.
size_t Utf8SequenceLength(std::string_view text) {
  return text.empty() ? 0 : decodeUtf8(text).second;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replacing surrogates and out-of-range values first keeps the appended bytes valid UTF-8 for
  // any cp.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [cp, len] = decodeUtf8(text);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(0, len));
        } else if (cp < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace platform

fmt::format_context::iterator fmt::formatter<platform::Rune>::format(platform::Rune r,
                                                                     fmt::format_context& ctx) const {
  std::string s;
  platform::AppendUtf8(s, r.codePoint);
  // Passing the encoded text to the string formatter applies its stored width and alignment to the
  // character.
  return fmt::formatter<std::string_view>::format(s, ctx);
}

fmt::format_context::iterator fmt::formatter<platform::List>::format(
    const platform::List& list, fmt::format_context& ctx) const {
  // The list is built whole before formatting, so padding applies to all of it, not to each item.
  // Items are not quoted: "a b" and "c" give [a b c], and an empty list gives [].
  std::string s = "[";
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) s += ' ';
    s += list.items[i];
  }
  s += ']';
  return fmt::formatter<std::string_view>::format(s, ctx);
}
