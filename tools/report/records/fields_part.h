#pragma once

// The fields part at the end of a probe record's line ("  |  id=A0,took=5ms"), as the record
// reader finds it.

#include <string.h>

#include <bit>
#include <cstdint>
#include <string_view>

#include "tools/probe/messages.h"
#include "tools/report/records/records.h"
#include "tools/report/records/words_part.h"

namespace report::fields_part {

namespace pm = probe::messages;

// A begin's line with its fields.
inline constexpr std::string_view kFieldsBar = "  |  ";
inline constexpr std::string_view kBeginBar = "begin request  |  ";
static_assert(kBeginBar.starts_with(pm::kBegin) && kBeginBar.ends_with(kFieldsBar) &&
              kBeginBar.size() == pm::kBegin.size() + kFieldsBar.size());

// The last c in the n bytes at p.
inline const char* lastOf(const char* p, char c, size_t n) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(p, c, n));
#else
  while (n > 0) {
    if (p[--n] == c) return p + n;
  }
  return nullptr;
#endif
}

// The probe fields at the end of a line: the text after the last bar, when it parses.
[[gnu::always_inline]] inline bool splitFields(std::string_view line, std::string_view& before,
                                               std::string_view& fields, ProbeFields& pf) {
  // The last "  |  ": searched from the end for its bar, the fields being short.
  size_t end = line.size();
  const char* d = line.data();
  for (;;) {
    const char* bar = end < 3 ? nullptr : lastOf(d, '|', end);
    if (bar == nullptr) return false;
    const auto at = static_cast<size_t>(bar - d);
    if (at < 2) return false;
    if (at + 3 <= line.size() && d[at - 1] == ' ' && d[at - 2] == ' ' && d[at + 1] == ' ' &&
        d[at + 2] == ' ') {
      std::string_view f(d + at + 3, line.size() - at - 3);
      if (!ParseProbeFields(f, pf)) return false;
      before = std::string_view(d, at - 2);
      fields = f;
      return true;
    }
    end = at;
  }
}

// A begin's usual line, "begin request  |  id=<id>" (rest being a Begin's message, so starting
// with kBeginBar when longer): with no other bar and no comma after it, its fields are the id
// alone, read here in one pass. False for any other line (nothing is read then).
inline bool usualBegin(std::string_view rest, std::string_view& before, std::string_view& fields,
                       ProbeFields& pf) {
  constexpr size_t kAt = kBeginBar.size();
  if (rest.size() <= kAt + 3 || rest[kAt] != 'i' || rest[kAt + 1] != 'd' || rest[kAt + 2] != '=') {
    return false;
  }
  const char* const d = rest.data();
  const size_t n = rest.size();
  for (size_t i = kAt + 3; i < n; ++i) {
    if (d[i] == ',' || d[i] == '|') return false;
  }
  before = std::string_view(d, pm::kBegin.size());
  fields = std::string_view(d + kAt, n - kAt);
  pf = {std::string_view(d + kAt + 3, n - kAt - 3), {}};
  return true;
}

// The first '\n', '\r', ',' or '|' in [p, end), or end: where a begin's usual id stops. The
// id is a few bytes: they are looked at eight at a time, no call.
inline const char* idStop(const char* p, const char* end) {
  using words_part::bytesOf;
  while (std::endian::native == std::endian::little && end - p >= 8) {
    const uint64_t v = words_part::word(p);
    const uint64_t hit = bytesOf(v, '\n') | bytesOf(v, '\r') | bytesOf(v, ',') | bytesOf(v, '|');
    if (hit != 0) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p != end && *p != '\n' && *p != '\r' && *p != ',' && *p != '|') ++p;
  return p;
}

}  // namespace report::fields_part
