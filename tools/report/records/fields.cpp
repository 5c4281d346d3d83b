// The fields part of a probe record: "id=A0,took=1.5ms", key=value pairs in any order.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "tools/report/records/records.h"
#include "tools/report/records/words_part.h"

namespace report {

namespace {

// The first c at or after p, or end. The pairs are a few bytes long: they are looked at eight
// at a time, no call.
inline const char* nextOf(const char* p, const char* end, char c) {
  while (std::endian::native == std::endian::little && end - p >= 8) {
    const uint64_t hit = words_part::bytesOf(words_part::word(p), c);
    if (hit != 0) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p != end && *p != c) ++p;
  return p;
}

// The first ',' from p on, or end.
inline const char* commaOf(const char* p, const char* end) {
  const void* c = std::memchr(p, ',', static_cast<size_t>(end - p));
  return c != nullptr ? static_cast<const char*>(c) : end;
}

// The took the probe writes for a request under a second, "<n>ms" or "<n>.<f>ms" with one to
// nine digits before the point and one to six after it, read into ns as platform::ParseDuration
// reads it. False for any other text (those are left to platform::ParseDuration).
[[gnu::always_inline]] inline bool usualTook(const char* p, const char* end, int64_t& ns) {
  const ptrdiff_t size = end - p;
  if (size < 3 || size > 18 || end[-2] != 'm' || end[-1] != 's') return false;
  const char* const stop = end - 2;
  const char* q = p;
  int64_t whole = 0;
  for (; q != stop && q - p < 9; ++q) {
    const unsigned c = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (c > 9) break;
    whole = whole * 10 + static_cast<int64_t>(c);
  }
  if (q == p) return false;
  int64_t fraction = 0;
  ptrdiff_t digits = 0;
  if (q != stop) {
    if (*q++ != '.') return false;
    for (; q != stop && digits < 6; ++q, ++digits) {
      const unsigned c = static_cast<unsigned char>(*q) - unsigned{'0'};
      if (c > 9) return false;
      fraction = fraction * 10 + static_cast<int64_t>(c);
    }
    if (digits == 0 || q != stop) return false;
  }
  constexpr int64_t kNanosPerDigit[] = {0, 100'000, 10'000, 1'000, 100, 10, 1};
  ns = whole * 1'000'000 + fraction * kNanosPerDigit[digits];
  return true;
}

// A took field as platform::ParseDuration reads it, the usual ones read here directly. Kept out
// of line: the usual lists read their took without it.
[[gnu::noinline]] std::optional<platform::Duration> readTook(std::string_view s) {
  int64_t ns;
  if (usualTook(s.data(), s.data() + s.size(), ns)) return platform::Duration(ns);
  auto d = platform::ParseDuration(s);
  if (!d.ok()) return std::nullopt;
  return *d;
}

// The lists the probe writes, "id=<id>" and "id=<id>,took=<took>": read in one pass over
// their bytes. False for any other list (nothing is read then).
inline bool usualFields(const char* p, const char* end, ProbeFields& out) {
  if (end - p < 4 || p[0] != 'i' || p[1] != 'd' || p[2] != '=') return false;
  const char* id = p + 3;
  // An id is a few bytes: its comma is mostly in the first word looked at.
  const char* comma = nextOf(id, end, ',');
  if (comma == id) return false;
  if (comma == end) {
    out = {std::string_view(id, static_cast<size_t>(end - id)), {}, {}};
    return true;
  }
  const char* took = comma + 1;
  if (end - took < 5 || std::memcmp(took, "took=", 5) != 0) return false;
  const char* const value = took + 5;
  // The usual took holds no comma.
  std::optional<platform::Duration> tookValue;
  int64_t ns;
  if (usualTook(value, end, ns)) {
    tookValue = platform::Duration(ns);
  } else {
    if (commaOf(value, end) != end) return false;
    tookValue = readTook(std::string_view(value, static_cast<size_t>(end - value)));
  }
  out = {std::string_view(id, static_cast<size_t>(comma - id)),
         std::string_view(value, static_cast<size_t>(end - value)), tookValue};
  return true;
}

}  // namespace

bool ParseProbeFields(std::string_view f, ProbeFields& result) {
  if (usualFields(f.data(), f.data() + f.size(), result)) return true;
  // Filled in only on success: a text that fails half-way leaves no views into it behind.
  result = {};
  ProbeFields out;
  if (f.empty()) return false;
  const char* p = f.data();
  const char* const end = p + f.size();
  // Pairs split at each comma; a comma that ends the text ends the list.
  while (p < end) {
    const char* comma = nextOf(p, end, ',');
    const auto n = static_cast<size_t>(comma - p);
    // The usual keys are known by their first bytes (neither holds a '=').
    if (n >= 3 && p[0] == 'i' && p[1] == 'd' && p[2] == '=') {
      out.id = std::string_view(p + 3, n - 3);
    } else if (n >= 5 && std::memcmp(p, "took=", 5) == 0) {
      out.took = std::string_view(p + 5, n - 5);
    } else if (n == 0 || p[0] == '=' || nextOf(p, comma, '=') == comma) {
      return false;
    }
    if (comma == end) break;
    p = comma + 1;
  }
  if (out.id.empty()) return false;
  if (!out.took.empty()) out.tookValue = readTook(out.took);
  result = out;
  return true;
}

}  // namespace report
