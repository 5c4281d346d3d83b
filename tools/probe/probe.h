#pragma once

// The probe: two tasks that request the API again and again and log each request's outcome.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "platform/time/duration.h"

namespace probe {

// The settings, bound to the command-line options -host, -uri, -itv, -method and -data at
// program initialisation. Written only during start-up, then only read.
extern std::string host;
extern std::string uri;
extern platform::Duration itv;
extern std::string method;
extern std::string data;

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

// One probe: logs "begin request" and then exactly one outcome record, both with the field
// id; the outcome also carries took, the time the request took. A body cut at 1 MiB is logged
// with "…[body cut at 1048576 bytes]" after it. Never fails, never throws.
void RequestClient(platform::http::Client& c, const std::string& id);

}  // namespace probe
