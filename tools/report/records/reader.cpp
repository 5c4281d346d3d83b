// Reading records: time stamps, the line layout, the fields part and the message kinds.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tools/probe/messages.h"
#include "tools/report/records/fields_part.h"
#include "tools/report/records/kinds_part.h"
#include "tools/report/records/records.h"

namespace report {

namespace {

namespace pm = probe::messages;
using fields_part::idStop;
using fields_part::kBeginBar;
using fields_part::splitFields;
using fields_part::usualBegin;
using kinds_part::canContinue;
using kinds_part::kCacheLoadLead;
using kinds_part::kindOf;
using kinds_part::kSuccessLead;
using kinds_part::levelOf;
using kinds_part::startsWith;
using kinds_part::word;

}  // namespace

// Reads the 23 bytes at p as "YYYY-MM-DD HH:MM:SS.mmm". Lines of one minute share the bytes up
// to the minute: such a prefix, checked whole (separators included) when ParseStamp read it,
// is read once per minute.
[[gnu::always_inline]] inline bool RecordReader::stamp(const char* p, Millis& out) {
  uint64_t date, hour;  // "YYYY-MM-D", "D HH:MM"
  std::memcpy(&date, p, 8);
  std::memcpy(&hour, p + 8, 8);
  Minute& c = minute_;
  if (date != c.prefix[0] || hour != c.prefix[1]) {
    auto t = ParseStamp(std::string_view(p, 23));
    if (!t) return false;
    c.prefix[0] = date;
    c.prefix[1] = hour;
    c.start = *t - ((p[17] - '0') * 10 + (p[18] - '0')) * 1000 -
              ((p[20] - '0') * 100 + (p[21] - '0') * 10 + (p[22] - '0'));
    out = *t;
    return true;
  }
  if constexpr (std::endian::native == std::endian::little) {
    // ":SS.mmm " at once (the space after the stamp is checked already): each byte less its
    // expected value is 0 for the separators, at most 5 for the tens of seconds and at most 9
    // for the other digits. A byte past its bound sets its top bit once the gap to 0x80 is
    // added (or has it set already); only such a byte carries into the next.
    constexpr uint64_t kExpected = 0x203030302E30303A, kGaps = 0x7F7676767F767A7F;
    const uint64_t x = word(p + 16) ^ kExpected;
    if (((x | (x + kGaps)) & 0x8080808080808080) != 0) return false;
    const auto at = [x](int i) { return static_cast<Millis>((x >> (8 * i)) & 0xFF); };
    out = c.start + (at(1) * 10 + at(2)) * 1000 + at(4) * 100 + at(5) * 10 + at(6);
    return true;
  }
  const unsigned s1 = static_cast<unsigned char>(p[17]) - unsigned{'0'};
  const unsigned s2 = static_cast<unsigned char>(p[18]) - unsigned{'0'};
  const unsigned m1 = static_cast<unsigned char>(p[20]) - unsigned{'0'};
  const unsigned m2 = static_cast<unsigned char>(p[21]) - unsigned{'0'};
  const unsigned m3 = static_cast<unsigned char>(p[22]) - unsigned{'0'};
  if (p[16] != ':' || p[19] != '.' || (s1 > 5) | (s2 > 9) | (m1 > 9) | (m2 > 9) | (m3 > 9)) {
    return false;
  }
  out = c.start + (s1 * 10 + s2) * 1000 + m1 * 100 + m2 * 10 + m3;
  return true;
}

// Parses a record's first line: the stamp, "  [", the level, "]  " and the rest.
bool RecordReader::head(std::string_view line, Record& r, std::string_view& rest) {
  // "YYYY-MM-DD HH:MM:SS.mmm  [" is 26 bytes; the shortest level name has 4 letters.
  if (line.size() < 26 + 4 + 3 || line[10] != ' ' || line[23] != ' ' || line[24] != ' ' ||
      line[25] != '[') {
    return false;
  }
  Millis t;
  if (!stamp(line.data(), t)) return false;
  // Most records are at level info, and cache loads at debug.
  const char* d = line.data();
  if (std::memcmp(d + 26, "info]  ", 7) == 0) {
    r.level = platform::log::Level::Info;
    r.time = t;
    rest = std::string_view(d + 33, line.size() - 33);
    return true;
  }
  if (line.size() >= 34 && std::memcmp(d + 26, "debug]  ", 8) == 0) {
    r.level = platform::log::Level::Debug;
    r.time = t;
    rest = std::string_view(d + 34, line.size() - 34);
    return true;
  }
  // Level names have 4 to 7 letters.
  size_t close = 30;
  while (close < 34 && close < line.size() && line[close] != ']') ++close;
  if (close == 34 || line.size() < close + 3 || line[close] != ']' || line[close + 1] != ' ' ||
      line[close + 2] != ' ') {
    return false;
  }
  std::string_view name = line.substr(26, close - 26);
  r.level = levelOf(name);
  if (r.level == kUnknownLevel && name != "unknown") return false;
  r.time = t;
  rest = line.substr(close + 3);
  return true;
}

// The usual lines of the most frequent records are read by shorter ways, each in one go with
// its line end, before (and in place of) the usual way; whatever they do not take is read the
// usual way. Each gives where the next line starts, or nullptr when the line is not its own
// (nothing is read then).
namespace {

constexpr std::string_view kInfo = "[info]  ", kDebug = "[debug]  ";  // after the stamp, 2 spaces
constexpr std::string_view kBeginLead = "begin request  |  id=";
static_assert(kBeginLead.substr(0, kBeginBar.size()) == kBeginBar && kBeginLead.ends_with("id="));

// Whether the bytes at p start a line at Level whose message starts with Lead (8 bytes or
// more) and goes on: the stamp's separators are checked here, its digits by stamp(). The texts
// are constants: they are compared a word at a time, no call.
template <const std::string_view& Level, const std::string_view& Lead>
[[gnu::always_inline]] inline bool usualStart(const char* p, const char* end) {
  constexpr size_t kMessage = 25 + Level.size();
  static_assert(Lead.size() >= 8);
  return end - p > static_cast<ptrdiff_t>(kMessage + Lead.size()) &&
         word(p + kMessage) == word(Lead.data()) && p[10] == ' ' && p[23] == ' ' && p[24] == ' ' &&
         startsWith(std::string_view(p + 25, Level.size()), Level) &&
         startsWith(std::string_view(p + kMessage, Lead.size()), Lead);
}

// The line end of the line at p, searched for from `from` on; nullptr when it is not in the
// bytes or the line is past the cap (the usual way knows what to do with those).
inline const char* lineEnd(const char* p, const char* from, const char* end) {
  const auto* nl =
      static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
  return nl == nullptr || static_cast<size_t>(nl - p) > RecordReader::kMaxLine ? nullptr : nl;
}

}  // namespace

// "<stamp>  [info]  begin request  |  id=<id>": the id's bytes are looked at for the line end
// (a search call for it would cost more than they do).
const char* RecordReader::usualBeginLine(const char* p, const char* end) {
  if (!usualStart<kInfo, kBeginLead>(p, end)) return nullptr;
  constexpr size_t kMaxId = 256;  // past this the line is left to the usual way
  const char* message = p + 25 + kInfo.size();
  const char* id = message + kBeginLead.size();
  const char* stop = idStop(id, std::min(end, id + kMaxId));
  if (stop == id || stop == end || (*stop != '\n' && *stop != '\r')) return nullptr;
  const char* next = stop + 1;
  if (*stop == '\r' && (next == end || *next++ != '\n')) return nullptr;
  Record& r = scratch_;
  if (!stamp(p, r.time)) return nullptr;
  r.level = platform::log::Level::Info;
  r.kind = Kind::Begin;
  r.message = std::string_view(message, pm::kBegin.size());
  r.fields = std::string_view(message + kBeginBar.size(),
                              static_cast<size_t>(stop - message) - kBeginBar.size());
  r.probe = {std::string_view(id, static_cast<size_t>(stop - id)), {}, {}};
  r.lines = 1;
  handOn(r);
  return next;
}

// "<stamp>  [debug]  load dns cache result for ...", when cache loads are passed by: only
// counted, so nothing in it is read but the stamp, and its line end is searched for from the
// end of its lead.
const char* RecordReader::passedCacheLoad(const char* p, const char* end) {
  if (!usualStart<kDebug, kCacheLoadLead>(p, end) ||
      (passedBy_ >> static_cast<unsigned>(Kind::CacheLoad) & 1) == 0) {
    return nullptr;
  }
  const char* nl = lineEnd(p, p + 25 + kDebug.size() + kCacheLoadLead.size(), end);
  Millis t;
  if (nl == nullptr || !stamp(p, t)) return nullptr;
  ++records_;
  return nl + 1;
}

// "<stamp>  [info]  success, got <body>  |  <fields>" on one line: read without the steps
// that tell kinds and levels apart.
const char* RecordReader::usualSuccessLine(const char* p, const char* end) {
  if (!usualStart<kInfo, kSuccessLead>(p, end)) return nullptr;
  const char* message = p + 25 + kInfo.size();
  const char* nl = lineEnd(p, message + kSuccessLead.size(), end);
  if (nl == nullptr) return nullptr;
  const char* last = nl[-1] == '\r' ? nl - 1 : nl;
  Record& r = scratch_;
  std::string_view before, fields;
  if (!splitFields(std::string_view(message, static_cast<size_t>(last - message)), before, fields,
                   r.probe) ||
      !stamp(p, r.time)) {
    return nullptr;
  }
  r.level = platform::log::Level::Info;
  r.kind = Kind::Success;
  r.message = before;
  r.fields = fields;
  r.lines = 1;
  handOn(r);
  return nl + 1;
}

void RecordReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (!pending_ && carry_.empty() && !discarding_) {
      const char* next = usualBeginLine(p, end);
      if (next == nullptr) next = usualSuccessLine(p, end);
      if (next == nullptr) next = passedCacheLoad(p, end);
      if (next != nullptr) {
        p = next;
        continue;
      }
    }
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (discarding_) {
      // The rest of a line past the cap: dropped up to its line break.
      if (nl == nullptr) return;
      discarding_ = false;
      p = nl + 1;
      continue;
    }
    const size_t n = static_cast<size_t>((nl != nullptr ? nl : end) - p);
    if (carry_.empty() && nl != nullptr) {
      if (n > kMaxLine) {
        ++skipped_;
      } else {
        line(std::string_view(p, n));
      }
      p = nl + 1;
      continue;
    }
    // A line that goes on into the next bytes: kept, up to the cap.
    if (carry_.size() + n > kMaxLine) {
      ++skipped_;
      carry_.clear();
      carry_.shrink_to_fit();
      if (nl == nullptr) {
        discarding_ = true;
        return;
      }
      p = nl + 1;
      continue;
    }
    carry_.append(p, n);
    if (nl == nullptr) return;
    line(carry_);
    carry_.clear();
    p = nl + 1;
  }
}

void RecordReader::EndOfFile() {
  discarding_ = false;
  if (!carry_.empty()) {
    // Every record ends with a line end: a last line without one was cut by a kill during its
    // write (or is being written now). Neither it nor the record it would go on is whole, and
    // what a cut line holds can read as something else (a took of "1.5m" cut from "1.5ms").
    std::string_view last = carry_;
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    Record r;
    std::string_view rest;
    if (pending_ && (IsProbeKind(pendingRecord_.kind) || !head(last, r, rest))) {
      pending_ = false;
      skipped_ += pendingRecord_.lines;
    }
    ++skipped_;
    carry_.clear();
  }
  flushPending();
}

void RecordReader::flushPending() {
  if (!pending_) return;
  pending_ = false;
  Record r = pendingRecord_;
  std::string_view first = pendingFirst_;
  if (r.lines > 1) {
    std::string_view before, fields;
    ProbeFields pf;
    if (splitFields(pendingLast_, before, fields, pf)) {
      r.fields = fields;
      r.probe = pf;
    }
  }
  r.message = first;
  handOn(r);
}

void RecordReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  Record r;
  std::string_view rest;
  // An outcome's fields end its last line, and a reply body in it may hold anything, lines
  // that look like records included: until a line ends with fields, every line is its own.
  const bool open = pending_ && !pendingHasFields_;
  if (open && IsProbeKind(pendingRecord_.kind)) {
    continued(l);
    return;
  }
  if (!head(l, r, rest)) {
    // A continuation line, when the record before can hold one.
    if (open) {
      continued(l);
      return;
    }
    ++skipped_;
    return;
  }
  flushPending();
  r.kind = kindOf(rest);
  std::string_view before, fields;
  bool hasFields = IsProbeKind(r.kind) &&
                   ((r.kind == Kind::Begin && usualBegin(rest, before, fields, r.probe)) ||
                    splitFields(rest, before, fields, r.probe));
  if (hasFields) {
    r.message = before;
    r.fields = fields;
  } else {
    r.message = rest;
  }
  if (hasFields || !canContinue(r.kind)) {
    handOn(r);
    return;
  }
  pending_ = true;
  pendingHasFields_ = false;
  pendingRecord_ = r;
  pendingFirst_.assign(rest);
  pendingLast_.clear();
}

void RecordReader::continued(std::string_view l) {
  ++pendingRecord_.lines;
  pendingLast_.assign(l);
  std::string_view before, fields;
  ProbeFields pf;
  if (IsProbeKind(pendingRecord_.kind) && splitFields(l, before, fields, pf)) {
    // The fields end the record: nothing after them belongs to it.
    pendingHasFields_ = true;
    flushPending();
  }
}

}  // namespace report
