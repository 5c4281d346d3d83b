#pragma once

// The probe: two tasks that request the API again and again and log each request's outcome.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/time/duration.h"

namespace probe {

// The settings, bound to the command-line options -host, -uri, -itv, -method and -data at
// program initialisation. Written only during start-up, then only read.
extern std::string host;
extern std::string uri;
extern platform::Duration itv;
extern std::string method;
extern std::string data;

// Whether the probe logs each request's detail (the phases, the address dialled, the
// certificates seen): DRAVLIK_DETAIL=1. Set by start-up before the tasks start, then only read.
extern bool detail;

// The name of the variable that turns detail on, and its meaning read from its value: true for
// "1", false when unset (null), empty or "0"; otherwise an error, one line naming the variable
// and the values it takes.
inline constexpr const char* kDetailVariable = "DRAVLIK_DETAIL";
platform::Result<bool> DetailSetting(const char* value);

// The counter the probe tasks take their letters from (A, B, ...).
extern std::atomic<int32_t> task;

// The body of one probe task: takes the next letter, logs
// "task <letter> will request api with <dialTimeout> dial timeout", then sends request after
// request (ids <letter>0, <letter>1, ...), sleeping itv between them, its connections made with
// the TLS settings it is given (the tasks of one process share one set, so the trust store is
// read once). Never returns.
[[noreturn]] void RequestForever(platform::Duration dialTimeout,
                                 std::shared_ptr<platform::http::SharedTls> tls);

// The dial time-outs of the probe tasks that start-up starts, one task each.
inline constexpr platform::Duration kTaskDialTimeouts[] = {2 * platform::Second,
                                                           4 * platform::Second};

// The most of a reply body that is read and logged; what goes on past it is cut and marked. It
// bounds the longest record the probe writes (logger::kLargestRecord).
inline constexpr size_t kMaxBody = 1 << 20;

// A task's client: the DNS cache's transport with the task's idle time-out and the DNS cache's
// dial with dialTimeout as its connect time-out; an overall time-out per request; at most 1 MiB
// of (decoded) body read (kMaxBody; the other values are named in probe.cpp). Its TLS settings are
// tls, or its transport's own when tls is empty.
std::shared_ptr<platform::http::Client> NewHttpClient(
    platform::Duration dialTimeout, std::shared_ptr<platform::http::SharedTls> tls = nullptr);

// What a task keeps from one request to the next when detail is on: the trace its requests
// reuse, and the leaf certificate (DER) its handshakes saw last.
struct TaskDetail {
  platform::http::RequestTrace trace;
  std::string lastLeaf;
};

// One probe: logs "begin request" and then exactly one outcome record, both with the field
// id; the outcome also carries took, the time the request took. A body cut at 1 MiB is logged
// with "…[body cut at 1048576 bytes]" after it. With `detail`, the outcome also carries the
// request's detail (DetailFields), and a certificate record comes before it for each leaf
// certificate other than the one the task saw last. Never fails, never throws.
void RequestClient(platform::http::Client& c, const std::string& id, TaskDetail* detail = nullptr);

// The detail of a traced request as outcome fields: per hop (keys of hop N > 0 prefixed
// "h<N>."), addr, target (through a proxy), reused=1, the duration of each phase that ran under
// its name (dns, connect, proxy, tls, send, wait, read), tlsver, and fail=<phase> on a failure.
platform::log::Fields DetailFields(const platform::http::RequestTrace& trace);

// The certificate record's message: "tls certificate subject=... issuer=... ..." (messages.h).
std::string CertificateMessage(const platform::http::CertificateSummary& cert);

// A name in double quotes, in one line: \ and \" escaped, \n \r \t as such, other control
// characters and bytes that are not valid UTF-8 as \xNN.
std::string QuoteName(std::string_view name);

}  // namespace probe
