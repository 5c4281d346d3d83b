// The fields part of a probe record: "id=A0,took=1.5ms", key=value pairs in any order.

#include <bit>
#include <cstdint>
#include <cstring>

#include "tools/report/records/records.h"

namespace report {

namespace {

// The first c at or after p, or end. The pairs are a few bytes long: a call to memchr would
// cost more than the bytes it looks at; they are looked at eight at a time.
inline const char* nextOf(const char* p, const char* end, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const uint64_t spread = kOnes * static_cast<unsigned char>(c);
  while (std::endian::native == std::endian::little && end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= spread;  // a zero byte where c is
    const uint64_t zeros = (v - kOnes) & ~v & kHighs;
    // The lowest flagged byte is exact (the borrow only ever flags bytes above a zero one);
    // little-endian: the lowest byte is the first.
    if (zeros != 0) return p + (__builtin_ctzll(zeros) >> 3);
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

// The lists the probe writes, "id=<id>" and "id=<id>,took=<took>": read in one pass over
// their bytes. False for any other list (nothing is read then).
inline bool usualFields(const char* p, const char* end, ProbeFields& out) {
  if (end - p < 4 || p[0] != 'i' || p[1] != 'd' || p[2] != '=') return false;
  const char* id = p + 3;
  const char* comma = commaOf(id, end);
  if (comma == id) return false;
  if (comma == end) {
    out = {std::string_view(id, static_cast<size_t>(end - id)), {}};
    return true;
  }
  const char* took = comma + 1;
  if (end - took < 5 || std::memcmp(took, "took=", 5) != 0 || commaOf(took, end) != end) {
    return false;
  }
  out = {std::string_view(id, static_cast<size_t>(comma - id)),
         std::string_view(took + 5, static_cast<size_t>(end - took - 5))};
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
  result = out;
  return true;
}

}  // namespace report
