#pragma once

// What the probe's end-to-end tests and its soak checker share: the one strict reader of the
// probe's log, counts of the tasks' outcomes, and the check that an IP literal reaches no
// resolver.

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/dnscache/dnscache.h"
#include "platform/context/context.h"
#include "platform/http/testing/testing.h"
#include "platform/time/duration.h"

namespace probe::e2e {

// One log record; fields from the part after the last "  |  ".
struct Record {
  std::string time, level, message;
  std::map<std::string, std::string> fields;
};

struct ParseOptions {
  // A last record not yet ended by CR LF (the probe may be writing it, or was killed while it
  // did) is left out instead of being a problem.
  bool partialTail = false;
  // A record may span lines that end in LF alone: a reply body with line breaks, logged as it
  // came. Off: every line is a whole record.
  bool multiline = false;
};

// The records of a log text, and what is wrong with it. A problem is a line that is not a
// record (nor, with multiline, part of one), a line holding a second time stamp and level (two
// records merged into one), a record that does not end in CR LF, and a last line without
// CR LF unless partialTail. The reader never fails: a test turns the problems into failures,
// the soak checker into its report.
struct ParsedLog {
  std::vector<Record> records;
  std::vector<std::string> problems;
};

ParsedLog ParseLog(std::string_view text, ParseOptions options = {});

// A log time stamp ("2006-01-02 15:04:05.000") as milliseconds since the epoch of its own
// fields, for differences between records of one log; -1 when it is not one.
long long StampMillis(const std::string& stamp);

// Outcome records (those with "took") of one task letter.
inline int Outcomes(const std::vector<Record>& rs, char letter) {
  int n = 0;
  for (const auto& r : rs) {
    auto id = r.fields.find("id");
    if (r.fields.count("took") && id != r.fields.end() && id->second[0] == letter) ++n;
  }
  return n;
}

inline bool BothTasksDid(const std::vector<Record>& rs, int n) {
  return Outcomes(rs, 'A') >= n && Outcomes(rs, 'B') >= n;
}

// An outcome record's took and the sum of the phase durations of its detail, every hop's
// ("connect", "h1.tls", ...); false when one of them is not a duration.
struct PhaseSum {
  platform::Duration took, phases;
  // Whether they agree as the detail promises: within max(1 ms, 2 % of took).
  bool Agree() const;
};
std::optional<PhaseSum> SumPhases(const Record& outcome);

// The detail keys of an outcome record: all but id and took.
std::set<std::string> DetailKeys(const Record& outcome);

// dravlik's HTTP DNS and first DNS server defaults are public addresses. With -host an IP
// literal they must never be asked: prove that on the resolver the binary is built from, with
// the lookups pointed at a local sentinel, before the binary runs at all.
inline bool IpLiteralIsNeverResolved(const std::string& address) {
  namespace ht = platform::http::httptest;
  std::atomic<int> asked{0};
  ht::TestServer sentinel(ht::ServerOptions{.tls = false}, [&](ht::ServerConn&) { ++asked; });
  dnscache::SetHttpDnsUrlFormat("http://" + sentinel.Address() + "/d?dn=%s");
  dnscache::SetFirstDnsServer("127.0.0.1");
  auto resolved = dnscache::ResolveAddr(platform::Context::Background(), address);
  return resolved.ok() && *resolved == address && sentinel.Connections() == 0 && asked == 0;
}

}  // namespace probe::e2e
