// Reading records: time stamps, the line layout, the fields part and the message kinds.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/util/dnscache/texts.h"
#include "tools/probe/messages.h"
#include "tools/report/records/records.h"

namespace report {

namespace {

// Up to 8 bytes as one number, for comparing short texts in one step.
uint64_t pack(std::string_view s) {
  uint64_t v = 0;
  std::memcpy(&v, s.data(), std::min<size_t>(s.size(), 8));
  return v;
}

// The message kind from the first line of the message.
namespace pm = probe::messages;
namespace dt = dnscache::texts;
// Kinds are told apart by their first letter first: the texts that share a case below must
// share it.
static_assert(pm::kSendFailed[0] == pm::kSuccess[0] && pm::kStart[0] == pm::kSuccess[0]);
static_assert(dt::kResolveFailed[0] == dt::kResolveSuccess[0] &&
              pm::kReceiveFailed[0] == dt::kResolveSuccess[0]);
static_assert(dt::kCacheLoadAgain[0] == dt::kCacheLoad[0]);
static_assert(dt::FormatLead(dt::kResolveFailed).starts_with(dt::FormatLead(dt::kResolveSuccess)));
Kind kindOf(std::string_view m) {
  if (m.empty()) return Kind::Other;
  switch (m[0]) {
    case pm::kBegin[0]:
      if (m == pm::kBegin ||
          (m.starts_with(pm::kBegin) && m.substr(pm::kBegin.size()).starts_with("  |  "))) {
        return Kind::Begin;
      }
      break;
    case pm::kSuccess[0]:
      if (m.starts_with(pm::FormatLead(pm::kSuccess))) return Kind::Success;
      if (m.starts_with(pm::FormatLead(pm::kSendFailed))) return Kind::SendFailed;
      if (m == pm::kStart) return Kind::Start;
      break;
    case pm::kHttpCode[0]:
      if (m.starts_with(pm::FormatLead(pm::kHttpCode))) return Kind::HttpCode;
      break;
    case pm::kInitFailed[0]:
      if (m.starts_with(pm::FormatLead(pm::kInitFailed))) return Kind::InitFailed;
      break;
    case dt::kResolveSuccess[0]:
      if (m.starts_with(pm::FormatLead(pm::kReceiveFailed))) return Kind::ReceiveFailed;
      if (m.starts_with(dt::FormatLead(dt::kResolveSuccess))) return Kind::Resolve;
      break;
    case pm::kTaskStart[0]:
      if (m.starts_with(pm::FormatLead(pm::kTaskStart))) return Kind::TaskStart;
      break;
    case pm::kWillMake[0]:
      if (m.starts_with(pm::FormatLead(pm::kWillMake))) return Kind::WillMake;
      break;
    case dt::kDirect[0]:
      if (m.starts_with(dt::FormatLead(dt::kDirect))) return Kind::Direct;
      break;
    case dt::kCacheLoad[0]:
      if (m.starts_with(dt::FormatLead(dt::kCacheLoad)) || m.starts_with(dt::FormatLead(dt::kCacheLoadAgain))) {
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

platform::log::Level levelOf(std::string_view name) {
  if (name.size() > 8) return kUnknownLevel;
  static const uint64_t kInfo = pack("info"), kError = pack("error"), kDebug = pack("debug"),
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
  if (r.level == kUnknownLevel && name != "unknown") return false;
  r.time = *t;
  rest = line.substr(close + 3);
  return true;
}

}  // namespace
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
  if (open && IsProbeKind(pendingRecord_.kind)) {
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
  bool hasFields = IsProbeKind(r.kind) && splitFields(rest, before, fields, r.probe);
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
  if (IsProbeKind(pendingRecord_.kind) && splitFields(l, before, fields, pf)) {
    // The fields end the record: nothing after them belongs to it.
    pendingHasFields_ = true;
    flushPending();
  }
}

}  // namespace report
