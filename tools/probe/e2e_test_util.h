#pragma once

// What the probe's end-to-end tests share: a log record split into its parts, counts of the
// tasks' outcomes, and the check that an IP literal reaches no resolver.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "pkg/util/dnscache/dnscache.h"
#include "platform/context/context.h"
#include "platform/http/testing/testing.h"

namespace probe::e2e {

// One log record; fields from the part after "  |  ".
struct Record {
  std::string time, level, message;
  std::map<std::string, std::string> fields;
};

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
