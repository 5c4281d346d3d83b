#pragma once

// The message kinds and level names of the records, as the record reader tells them apart, and
// the short-text comparisons it does that with.

#include <bit>
#include <cstdint>
#include <string_view>

#include "pkg/util/dnscache/texts.h"
#include "platform/log/log.h"
#include "tools/probe/messages.h"
#include "tools/report/records/fields_part.h"
#include "tools/report/records/records.h"
#include "tools/report/records/words_part.h"

namespace report::kinds_part {

// Up to 8 bytes as one number, for comparing short texts in one step.
constexpr uint64_t pack(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.size() && i < 8; ++i) {
    v |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return v;
}

using words_part::word;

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
// The certificate record of the probe's detail (DRAVLIK_DETAIL=1).
constexpr std::string_view kCertificateLead = "tls certificate subject=";
static_assert(kCertificateLead[0] == pm::kTaskStart[0]);
using fields_part::kBeginBar;

// The message kind from the first line of the message.
inline Kind kindOf(std::string_view m) {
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
      if (startsWith(m, kCertificateLead)) return Kind::Certificate;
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
inline bool canContinue(Kind k) {
  switch (k) {
    case Kind::Start:
    case Kind::WillMake:
    case Kind::TaskStart:
    case Kind::Begin:
    case Kind::Direct:
    case Kind::CacheLoad:
    case Kind::Certificate:
      return false;
    default:
      return true;
  }
}

inline platform::log::Level levelOf(std::string_view name) {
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

}  // namespace report::kinds_part
