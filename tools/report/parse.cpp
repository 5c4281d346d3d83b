// Reading records: time stamps, the line layout, the fields part and the message kinds.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/time/clock.h"
#include "tools/report/report.h"

namespace report {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

inline bool digits(const char* p, int n, int& out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    unsigned c = static_cast<unsigned char>(p[i]) - '0';
    if (c > 9) return false;
    v = v * 10 + static_cast<int>(c);
  }
  out = v;
  return true;
}

// Up to 8 bytes as one number, for comparing short texts in one step.
uint64_t pack(std::string_view s) {
  uint64_t v = 0;
  std::memcpy(&v, s.data(), std::min<size_t>(s.size(), 8));
  return v;
}

// The message kind from the first line of the message.
Kind kindOf(std::string_view m) {
  if (m.empty()) return Kind::Other;
  switch (m[0]) {
    case 'b':
      if (m == "begin request" || m.starts_with("begin request  |  ")) return Kind::Begin;
      break;
    case 's':
      if (m.starts_with("success, got ")) return Kind::Success;
      if (m.starts_with("send request failed (09902): ")) return Kind::SendFailed;
      if (m == "start connection checking") return Kind::Start;
      break;
    case 'g':
      if (m.starts_with("got http code ")) return Kind::HttpCode;
      break;
    case 'i':
      if (m.starts_with("initialize new request failed (09902): ")) return Kind::InitFailed;
      break;
    case 'r':
      if (m.starts_with("receive response failed (09902): ")) return Kind::ReceiveFailed;
      if (m.starts_with("resolve ")) return Kind::Resolve;
      break;
    case 't':
      if (m.starts_with("task ")) return Kind::TaskStart;
      break;
    case 'w':
      if (m.starts_with("will make ")) return Kind::WillMake;
      break;
    case 'a':
      if (m.starts_with("access ")) return Kind::Direct;
      break;
    case 'l':
      if (m.starts_with("load dns cache result for ") ||
          m.starts_with("load#2 dns cache result for ")) {
        return Kind::CacheLoad;
      }
      break;
    default:
      break;
  }
  return Kind::Other;
}

bool isProbeKind(Kind k) {
  switch (k) {
    case Kind::Begin:
    case Kind::Success:
    case Kind::HttpCode:
    case Kind::InitFailed:
    case Kind::SendFailed:
    case Kind::ReceiveFailed:
      return true;
    default:
      return false;
  }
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

// The probe fields at the end of a line: the text after the last bar, when it parses.
bool splitFields(std::string_view line, std::string_view& before, std::string_view& fields,
                 ProbeFields& pf) {
  // The last "  |  ": searched from the end for its bar, the fields being short.
  size_t end = line.size();
  const char* d = line.data();
  for (;;) {
    size_t at = end < 3 ? std::string_view::npos : line.rfind('|', end - 1);
    if (at == std::string_view::npos || at < 2) return false;
    if (at + 3 <= line.size() && d[at - 1] == ' ' && d[at - 2] == ' ' && d[at + 1] == ' ' &&
        d[at + 2] == ' ') {
      std::string_view f = line.substr(at + 3);
      if (!ParseProbeFields(f, pf)) return false;
      before = line.substr(0, at - 2);
      fields = f;
      return true;
    }
    end = at;
  }
}

Level levelOf(std::string_view name) {
  if (name.size() > 8) return Level::Unknown;
  static const uint64_t kInfo = pack("info"), kError = pack("error"), kDebug = pack("debug"),
                        kWarning = pack("warning"), kPanic = pack("panic"), kFatal = pack("fatal"),
                        kTrace = pack("trace");
  uint64_t v = pack(name);
  if (v == kInfo) return Level::Info;
  if (v == kDebug) return Level::Debug;
  if (v == kError) return Level::Error;
  if (v == kWarning) return Level::Warning;
  if (v == kPanic) return Level::Panic;
  if (v == kFatal) return Level::Fatal;
  if (v == kTrace) return Level::Trace;
  return Level::Unknown;
}

// Parses a record's first line: the stamp, "  [", the level, "]  " and the rest.
bool parseHead(std::string_view line, Record& r, std::string_view& rest) {
  // "YYYY-MM-DD HH:MM:SS.mmm  [" is 26 bytes; the shortest level name has 4 letters.
  if (line.size() < 26 + 4 + 3 || line[10] != ' ' || line[23] != ' ' || line[24] != ' ' ||
      line[25] != '[') {
    return false;
  }
  auto t = ParseStamp(line.substr(0, 23));
  if (!t) return false;
  // Level names have 4 to 7 letters.
  size_t close = 30;
  while (close < 34 && close < line.size() && line[close] != ']') ++close;
  if (close == 34 || line.size() < close + 3 || line[close] != ']' || line[close + 1] != ' ' ||
      line[close + 2] != ' ') {
    return false;
  }
  std::string_view name = line.substr(26, close - 26);
  r.level = levelOf(name);
  if (r.level == Level::Unknown && name != "unknown") return false;
  r.time = *t;
  rest = line.substr(close + 3);
  return true;
}

}  // namespace

std::optional<Millis> ParseStamp(std::string_view s) {
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.') {
    return std::nullopt;
  }
  // Lines of one minute share the date, hour and minute: parse them once.
  thread_local uint64_t lastPrefix[2] = {};
  thread_local int64_t lastMinute = 0;
  const char* p = s.data();
  uint64_t prefix[2];
  std::memcpy(prefix, p, 16);
  if (prefix[0] != lastPrefix[0] || prefix[1] != lastPrefix[1]) {
    int y, mo, d, h, mi;
    if (!digits(p, 4, y) || !digits(p + 5, 2, mo) || !digits(p + 8, 2, d) || mo < 1 || mo > 12 ||
        d < 1 || d > daysIn(y, mo) || !digits(p + 11, 2, h) || !digits(p + 14, 2, mi) || h > 23 ||
        mi > 59) {
      return std::nullopt;
    }
    lastMinute = (daysFromCivil(y, mo, d) * 24 + h) * 60 + mi;
    lastPrefix[0] = prefix[0];
    lastPrefix[1] = prefix[1];
  }
  int sec, ms;
  if (!digits(p + 17, 2, sec) || !digits(p + 20, 3, ms) || sec > 59) return std::nullopt;
  return lastMinute * 60'000 + sec * 1000 + ms;
}

std::string FormatStamp(Millis t) {
  int64_t days = t >= 0 ? t / 86'400'000 : -((-t + 86'399'999) / 86'400'000);
  int64_t msOfDay = t - days * 86'400'000;
  // Civil date from days (inverse of daysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", y, m, d,
                     msOfDay / 3'600'000, msOfDay / 60'000 % 60, msOfDay / 1000 % 60,
                     msOfDay % 1000);
}

platform::Duration ToDuration(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  return platform::Duration(std::clamp(ms, -kMost, kMost) * 1'000'000);
}

std::string FormatMillis(Millis ms) {
  constexpr Millis kMost = INT64_MAX / 1'000'000;
  if (ms > -kMost && ms < kMost) return platform::FormatDuration(ToDuration(ms));
  // Past what nanoseconds hold: hours, minutes and seconds straight from the milliseconds.
  uint64_t a = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string out = fmt::format("{}{}h{}m{}", ms < 0 ? "-" : "", a / 3'600'000, a / 60'000 % 60,
                                a / 1000 % 60);
  if (a % 1000 != 0) {
    std::string frac = fmt::format("{:03d}", a % 1000);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

platform::Result<Millis> ParseTimeArg(std::string_view text) {
  std::string full(text);
  if (full.size() > 10 && full[10] == 'T') full[10] = ' ';
  static constexpr std::string_view kTail = " 00:00:00.000";
  // Complete a shorter form with zeros: date, date + minutes, date + seconds.
  if (full.size() == 10 || full.size() == 16 || full.size() == 19) {
    full += kTail.substr(full.size() - 10);
  }
  auto t = ParseStamp(full);
  if (!t) {
    return platform::Error::Format(
        "invalid time \"{}\": want YYYY-MM-DD[ HH:MM[:SS[.mmm]]] in local time", text);
  }
  return *t;
}

Millis LocalNow() {
  platform::CivilTime c = platform::InLocal(platform::Now());
  auto t = platform::FromUtcCivil(c.year, c.month, c.day, c.hour, c.minute, std::min(c.second, 59),
                                  c.nanosecond);
  if (!t.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

platform::Result<Millis> ParseSinceArg(std::string_view text, Millis now) {
  auto t = ParseTimeArg(text);
  if (t.ok()) return *t;
  auto d = platform::ParseDuration(text);
  if (d.ok() && d->Nanoseconds() > 0) return now - d->Nanoseconds() / 1'000'000;
  return platform::Error::Format(
      "invalid time \"{}\": want YYYY-MM-DD[ HH:MM[:SS[.mmm]]] in local time, or a span back "
      "from now such as 5m or 1h",
      text);
}

bool ParseProbeFields(std::string_view f, ProbeFields& result) {
  // Filled in only on success: a text that fails half-way leaves no views into it behind.
  result = {};
  ProbeFields out;
  if (f.empty()) return false;
  while (!f.empty()) {
    size_t comma = f.find(',');
    std::string_view pair = f.substr(0, comma);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (key == "id") {
      out.id = value;
    } else if (key == "took") {
      out.took = value;
    }
    if (comma == std::string_view::npos) break;
    f.remove_prefix(comma + 1);
  }
  if (out.id.empty()) return false;
  result = out;
  return true;
}

void RecordReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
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
  ++records_;
  sink_(r);
}

void RecordReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  Record r;
  std::string_view rest;
  // An outcome's fields end its last line, and a reply body in it may hold anything, lines
  // that look like records included: until a line ends with fields, every line is its own.
  const bool open = pending_ && !pendingHasFields_;
  if (open && isProbeKind(pendingRecord_.kind)) {
    continued(l);
    return;
  }
  if (!parseHead(l, r, rest)) {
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
  bool hasFields = isProbeKind(r.kind) && splitFields(rest, before, fields, r.probe);
  if (hasFields) {
    r.message = before;
    r.fields = fields;
  } else {
    r.message = rest;
  }
  if (hasFields || !canContinue(r.kind)) {
    ++records_;
    sink_(r);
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
  if (isProbeKind(pendingRecord_.kind) && splitFields(l, before, fields, pf)) {
    // The fields end the record: nothing after them belongs to it.
    pendingHasFields_ = true;
    flushPending();
  }
}

}  // namespace report
