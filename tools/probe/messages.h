#pragma once

// The probe's own records, which readers of the log (dravlik-report) recognise them by.
// Constants only, so that a reader shares them without linking the probe. The texts are format
// strings ({} for each value); a reader recognises a record by the text before its first {}.

#include <string_view>

#include "platform/text/format_parts.h"

namespace probe::messages {

// Start-up: "start connection checking", then "will make GET request to https://<host><uri>
// in 2s", then one "task A will request api with 2s dial timeout" per task.
inline constexpr std::string_view kStart = "start connection checking";
inline constexpr std::string_view kWillMake = "will make {} request to https://{}{} in {}";
inline constexpr std::string_view kTaskStart = "task {} will request api with {} dial timeout";

// A probe: "begin request", then exactly one outcome.
inline constexpr std::string_view kBegin = "begin request";
inline constexpr std::string_view kSuccess = "success, got {}";
inline constexpr std::string_view kHttpCode = "got http code {} (09903), raw: {}";
inline constexpr std::string_view kInitFailed = "initialize new request failed (09902): {}";
inline constexpr std::string_view kSendFailed = "send request failed (09902): {}";
inline constexpr std::string_view kReceiveFailed = "receive response failed (09902): {}";

// With detail on (DRAVLIK_DETAIL=1), before a request's outcome, when a task's handshake saw a
// leaf certificate other than the one it saw last (names quoted, times in UTC to the second).
inline constexpr std::string_view kCertificate =
    "tls certificate subject={} issuer={} serial={} notbefore={} notafter={} sha256={} "
    "chainexpiry={} chainexpirysubject={} chainexpirydepth={}";

using platform::text::FormatBetween;
using platform::text::FormatLead;

}  // namespace probe::messages
