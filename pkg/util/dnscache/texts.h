#pragma once

// The DNS cache's texts that readers of the log key on: the resolvers' error texts and the
// records the cache writes. Constants only, so that a reader shares them without linking the
// cache, the HTTP client or c-ares. The records' texts are format strings ({} for each value);
// a reader recognises a record by the text before its first {}.

#include <string_view>

#include "platform/text/format_parts.h"

namespace dnscache::texts {

// --- errors ---------------------------------------------------------------------------------

// The standard resolver: "lookup ip addr failed: lookup <host>: <reason>", and an answer with
// no IPv4 address: "no valid IPv4 address from <n> results".
inline constexpr std::string_view kStdDnsFailed = "lookup ip addr failed";
inline constexpr std::string_view kNoValidIPv4 = "no valid IPv4 address from {} results";

// HTTP DNS: the request, the body and its decoding failed ("<context>: <cause>"), or the
// server's answer was refused ("http dns get abnormal status: 404, content: ...").
inline constexpr std::string_view kRequestHttpDnsFailed = "request http dns failed";
inline constexpr std::string_view kReadHttpDnsFailed = "read http dns response failed";
inline constexpr std::string_view kUnmarshalHttpDnsFailed = "unmarshal http dns body failed";
inline constexpr std::string_view kAbnormalStatus = "http dns get abnormal status: {}, content: {}";
inline constexpr std::string_view kEmptyResult =
    "http dns get empty result, maybe invalid host: {}";
inline constexpr std::string_view kAbnormalResponse = "http dns get abnormal response: {}";
inline constexpr std::string_view kEmptyList =
    "http dns get empty list, maybe host not registered: {}";
// What every refused HTTP DNS answer starts with.
inline constexpr std::string_view kHttpDnsGet = "http dns get ";
static_assert(kAbnormalStatus.starts_with(kHttpDnsGet) && kEmptyResult.starts_with(kHttpDnsGet) &&
              kAbnormalResponse.starts_with(kHttpDnsGet) && kEmptyList.starts_with(kHttpDnsGet));

// --- records --------------------------------------------------------------------------------

// The resolvers as the records name them.
inline constexpr std::string_view kByHttpDns = "http-dns";
inline constexpr std::string_view kByStdDns = "std-dns";

// "resolve <host> success by <resolver>: [<ip> ...]" at info,
// "resolve <host> failed by <resolver>: <error>" at warning.
inline constexpr std::string_view kResolveSuccess = "resolve {} success by {}: {}";
inline constexpr std::string_view kResolveFailed = "resolve {} failed by {}: {}";
// An address that is an IP already, at debug (the spelling is the program's own).
inline constexpr std::string_view kDirect = "access {} directly withoud dns resolve";
// A cached answer, at debug; "load#2" when found after waiting for another resolution.
inline constexpr std::string_view kCacheLoad = "load dns cache result for {}: {}";
inline constexpr std::string_view kCacheLoadAgain = "load#2 dns cache result for {}: {}";

using platform::text::FormatBetween;
using platform::text::FormatLead;

}  // namespace dnscache::texts
