// Reading records: time stamps, the line layout, the fields part and the message kinds.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/util/dnscache/texts.h"
#include "tools/probe/messages.h"
#include "tools/report/records/fields_part.h"
#include "tools/report/records/records.h"

namespace report {

namespace {

// Up to 8 bytes as one number, for comparing short texts in one step.
constexpr uint64_t pack(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.size() && i < 8; ++i) {
    v |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return v;
}

// The 8 bytes at p, as one number.
[[gnu::always_inline]] inline uint64_t word(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether m starts with lit (a constant: the loops unroll), compared eight bytes at a time, the
// last word overlapping the one before it.
[[gnu::always_inline]] inline bool startsWith(std::string_view m, std::string_view lit) {
  const size_t n = lit.size();
  if (m.size() < n) return false;
  const char* p = m.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != lit[i]) return false;
    }
    return true;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (word(p + i) != word(lit.data() + i)) return false;
  }
  return i == n || word(p + n - 8) == word(lit.data() + n - 8);
}

namespace pm = probe::messages;
namespace dt = dnscache::texts;
// Kinds are told apart by their first letter first: the texts that share a case below must
// share it.
static_assert(pm::kSendFailed[0] == pm::kSuccess[0] && pm::kStart[0] == pm::kSuccess[0]);
static_assert(dt::kResolveFailed[0] == dt::kResolveSuccess[0] &&
              pm::kReceiveFailed[0] == dt::kResolveSuccess[0]);
static_assert(dt::kCacheLoadAgain[0] == dt::kCacheLoad[0]);
static_assert(dt::FormatLead(dt::kResolveFailed).starts_with(dt::FormatLead(dt::kResolveSuccess)));
// The texts' leads, made once (a call in kindOf would search each text for its value on
// every line).
constexpr std::string_view kCacheLoadLead = dt::FormatLead(dt::kCacheLoad);
constexpr std::string_view kCacheLoadAgainLead = dt::FormatLead(dt::kCacheLoadAgain);
constexpr std::string_view kDirectLead = dt::FormatLead(dt::kDirect);
constexpr std::string_view kResolveSuccessLead = dt::FormatLead(dt::kResolveSuccess);
constexpr std::string_view kHttpCodeLead = pm::FormatLead(pm::kHttpCode);
constexpr std::string_view kInitFailedLead = pm::FormatLead(pm::kInitFailed);
constexpr std::string_view kReceiveFailedLead = pm::FormatLead(pm::kReceiveFailed);
constexpr std::string_view kSendFailedLead = pm::FormatLead(pm::kSendFailed);
constexpr std::string_view kSuccessLead = pm::FormatLead(pm::kSuccess);
constexpr std::string_view kTaskStartLead = pm::FormatLead(pm::kTaskStart);
constexpr std::string_view kWillMakeLead = pm::FormatLead(pm::kWillMake);
using fields_part::idStop;
using fields_part::kBeginBar;
using fields_part::splitFields;
using fields_part::usualBegin;

// The message kind from the first line of the message.
Kind kindOf(std::string_view m) {
  if (m.empty()) return Kind::Other;
  switch (m[0]) {
    case pm::kBegin[0]:
      if (startsWith(m, kBeginBar) || m == pm::kBegin) return Kind::Begin;
      break;
    case pm::kSuccess[0]:
      if (startsWith(m, kSuccessLead)) return Kind::Success;
      if (startsWith(m, kSendFailedLead)) return Kind::SendFailed;
      if (m == pm::kStart) return Kind::Start;
      break;
    case pm::kHttpCode[0]:
      if (startsWith(m, kHttpCodeLead)) return Kind::HttpCode;
      break;
    case pm::kInitFailed[0]:
      if (startsWith(m, kInitFailedLead)) return Kind::InitFailed;
      break;
    case dt::kResolveSuccess[0]:
      if (startsWith(m, kReceiveFailedLead)) return Kind::ReceiveFailed;
      if (startsWith(m, kResolveSuccessLead)) return Kind::Resolve;
      break;
    case pm::kTaskStart[0]:
      if (startsWith(m, kTaskStartLead)) return Kind::TaskStart;
      break;
    case pm::kWillMake[0]:
      if (startsWith(m, kWillMakeLead)) return Kind::WillMake;
      break;
    case dt::kDirect[0]:
      if (startsWith(m, kDirectLead)) return Kind::Direct;
      break;
    case dt::kCacheLoad[0]:
      if (startsWith(m, kCacheLoadLead) || startsWith(m, kCacheLoadAgainLead)) {
        return Kind::CacheLoad;
      }
      break;
    default:
      break;
  }
  return Kind::Other;
}

// Records with fixed one-line messages never continue on the next line.
bool canContinue(Kind k) {
  switch (k) {
    case Kind::Start:
    case Kind::WillMake:
    case Kind::TaskStart:
    case Kind::Begin:
    case Kind::Direct:
    case Kind::CacheLoad:
      return false;
    default:
      return true;
  }
}

platform::log::Level levelOf(std::string_view name) {
  if (name.size() > 8) return kUnknownLevel;
  constexpr uint64_t kInfo = pack("info"), kError = pack("error"), kDebug = pack("debug"),
                     kWarning = pack("warning"), kPanic = pack("panic"), kFatal = pack("fatal"),
                     kTrace = pack("trace");
  uint64_t v = pack(name);
  if (v == kInfo) return platform::log::Level::Info;
  if (v == kDebug) return platform::log::Level::Debug;
  if (v == kError) return platform::log::Level::Error;
  if (v == kWarning) return platform::log::Level::Warning;
  if (v == kPanic) return platform::log::Level::Panic;
  if (v == kFatal) return platform::log::Level::Fatal;
  if (v == kTrace) return platform::log::Level::Trace;
  return kUnknownLevel;
}

}  // namespace

// Reads the 23 bytes at p as "YYYY-MM-DD HH:MM:SS.mmm". Lines of one minute share the bytes up
// to the minute: such a prefix, checked whole (separators included) when ParseStamp read it,
// is read once per minute.
inline bool RecordReader::stamp(const char* p, Millis& out) {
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

// A begin's usual line, "<stamp>  [info]  begin request  |  id=<id>", with its line end: read
// in one pass, the id's bytes looked at for the line end (a search call for it would cost more
// than they do). Where the next line starts; nullptr (nothing read) for any other line, which
// is read the usual way.
const char* RecordReader::usualBeginLine(const char* p, const char* end) {
  constexpr std::string_view kLead = "[info]  begin request  |  id=";  // after the stamp, 2 spaces
  static_assert(kLead.substr(8, kBeginBar.size()) == kBeginBar);
  constexpr size_t kMessage = 33, kId = 25 + kLead.size();
  constexpr size_t kMaxId = 256;  // past this the line is left to the usual way
  if (end - p <= static_cast<ptrdiff_t>(kId) || word(p + kMessage) != word(kBeginBar.data()) ||
      p[10] != ' ' || p[23] != ' ' || p[24] != ' ' ||
      std::memcmp(p + 25, kLead.data(), kLead.size()) != 0) {
    return nullptr;
  }
  const char* id = p + kId;
  const char* stop = idStop(id, std::min(end, id + kMaxId));
  if (stop == id || stop == end || (*stop != '\n' && *stop != '\r')) return nullptr;
  const char* next = stop + 1;
  if (*stop == '\r' && (next == end || *next++ != '\n')) return nullptr;
  Record r;
  if (!stamp(p, r.time)) return nullptr;
  r.level = platform::log::Level::Info;
  r.kind = Kind::Begin;
  r.message = std::string_view(p + kMessage, pm::kBegin.size());
  r.fields = std::string_view(p + kMessage + kBeginBar.size(), stop - (p + kMessage) - kBeginBar.size());
  r.probe.id = std::string_view(id, static_cast<size_t>(stop - id));
  handOn(r);
  return next;
}

void RecordReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (!pending_ && carry_.empty() && !discarding_) {
      if (const char* next = usualBeginLine(p, end)) {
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
    std::string last = std::move(carry_);
    carry_.clear();
    line(last);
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
