#pragma once

// The probe's per-request detail (written when DRAVLIK_DETAIL=1): the phases of each request,
// the address it dialled and the certificates its handshakes saw. A log without detail leaves
// all of this empty, and the outputs then show nothing of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/duration.h"
#include "tools/report/records/records.h"

namespace report {

// The phases of one request hop, in the order they run.
enum class Phase : uint8_t { Dns, Connect, Proxy, Tls, Send, Wait, Read };
inline constexpr int kPhases = static_cast<int>(Phase::Read) + 1;
// The key the probe writes for it: "dns", "connect", "proxy", "tls", "send", "wait", "read".
std::string_view PhaseKey(Phase p);
// "name resolution", "TCP connect", ...
std::string_view PhaseName(Phase p);

// One hop of a request (hop 0, then each redirect), as its outcome record's fields state it.
struct Hop {
  std::string_view addr, target, tlsver;
  bool reused = false;
  std::array<int64_t, kPhases> ns;  // -1: the phase did not run
  int fail = -1;                    // the phase that failed (a Phase), -1: none
  Hop() { ns.fill(-1); }
};
inline constexpr size_t kMaxHops = 16;  // ten redirects and one more, with room
// The hops of an outcome record's fields ("id=A3,took=41ms,addr=...,h1.addr=..."), in hop
// order; keys of neither the detail nor id/took are passed by. Empty without detail.
std::vector<Hop> ParseHops(std::string_view fields);
// The same into `hops` (cleared first), whose buffer is used again.
void ParseHops(std::string_view fields, std::vector<Hop>& hops);

// --- what the report holds of the detail ------------------------------------------------------

// Nearest-rank percentiles of one phase over the successful probes that ran it.
struct PhaseStats {
  int64_t count = 0;
  platform::Duration p50, p90, p99, max;
};
struct PhaseTable {
  std::array<PhaseStats, kPhases> phases;
};

// A successful probe's phases summed over its hops, as one time-line cell shows them: the mean
// per successful probe with detail.
struct PhaseCell {
  Millis start = 0;
  int64_t probes = 0;  // successes with detail in the cell
  std::array<platform::Duration, kPhases> mean{};
};

// The phase that failed in the failures of one outage.
struct OutagePhase {
  Millis start = 0, end = 0;   // the outage's
  int64_t withDetail = 0;      // its failures with detail
  std::optional<Phase> phase;  // the most frequent failing phase (none: no failure named one)
  int64_t count = 0;           // failures in that phase
  platform::Duration ranMedian, ranMax;  // how long it ran before it failed
};

// An address dialled (through a proxy: the proxy, and the target as the proxy was asked).
struct AddressUse {
  std::string addr, target;
  int64_t hops = 0;    // hops that dialled it or reused a connection to it
  int64_t probes = 0;  // probes that ended on it (their last hop)
  int64_t failed = 0;  // of those, failed
  Millis first = 0, last = 0;
};

struct CertificateSeen {
  std::string subject, issuer, serial, sha256;
  Millis notBefore = 0, notAfter = 0;  // UTC
  Millis chainExpiry = 0;              // UTC: the earliest not-after of its chain
  std::string chainExpirySubject;
  int chainExpiryDepth = 0;
  Millis first = 0, last = 0;  // log times it was recorded
  int64_t records = 0;
  std::string tasks;     // the tasks that saw it, e.g. "AB"
  bool current = false;  // the last certificate some task saw
};

// Under this, a current certificate's chain is warned of in every output.
inline constexpr Millis kCertificateWarnMs = 14 * kDayMs;

struct DetailReport {
  int64_t probes = 0;  // probes with detail
  PhaseTable overall;
  std::vector<std::pair<std::string, PhaseTable>> tasks;  // by TaskKey
  std::vector<PhaseCell> cells;       // one per Report::cells (same starts), when probes > 0
  std::vector<OutagePhase> outages;   // one per Report::outages, when probes > 0
  std::vector<AddressUse> addresses;  // most probes first
  int64_t addressesDropped = 0;       // hops of addresses past the table's cap
  std::vector<CertificateSeen> certificates;  // by first seen
  // Counted from: the report's now, or the last record of the window (UTC).
  Millis certificateReference = 0;
  // The earliest chain expiry among the current certificates (UTC), if any.
  std::optional<Millis> earliestExpiry;
  std::string earliestExpirySubject;
  bool Empty() const { return probes == 0 && certificates.empty(); }
  // Whole days left (rounded down; negative once expired) before the earliest expiry.
  int64_t DaysLeft() const {
    return earliestExpiry ? FloorDiv(*earliestExpiry - certificateReference, kDayMs) : 0;
  }
  bool ExpiryWarning() const {
    return earliestExpiry && *earliestExpiry - certificateReference < kCertificateWarnMs;
  }
};

}  // namespace report
