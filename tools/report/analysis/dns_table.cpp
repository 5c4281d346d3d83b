/*
 * Condenses name resolution and direct access records into counted entries. The public Add cuts
 * the values out of a message by the fixed texts around them, the private one applies the time
 * window and merges equal entries, and Fill copies them out by first appearance.
 */
#include "tools/report/analysis/dns_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/util/dnscache/texts.h"

namespace report {

namespace {

constexpr size_t kMaxEntries = 512;  // distinct entries kept apart

namespace dt = dnscache::texts;

// "resolve <host> success by <path>: <list>", "resolve <host> failed by <path>: <error>" and
// "access <ip> directly withoud dns resolve": the texts around the values.
constexpr std::string_view kResolve = dt::FormatLead(dt::kResolveSuccess);
constexpr std::string_view kSuccessBy = dt::FormatBetween(dt::kResolveSuccess, 1);
constexpr std::string_view kFailedBy = dt::FormatBetween(dt::kResolveFailed, 1);
constexpr std::string_view kBefore = dt::FormatBetween(dt::kResolveSuccess, 2);
constexpr std::string_view kAccess = dt::FormatLead(dt::kDirect);
constexpr std::string_view kDirectly = dt::FormatBetween(dt::kDirect, 1).substr(0, 9);
// One lead and one separator serve both results when parsing, so the build stops if the success
// and failure texts stop sharing them.
static_assert(kDirectly == " directly" && dt::FormatLead(dt::kResolveFailed) == kResolve &&
              dt::FormatBetween(dt::kResolveFailed, 2) == kBefore);

}  // namespace

void DnsTable::Add(const Record& r) {
  if (r.kind == Kind::Direct) {
    std::string_view m = r.message.substr(kAccess.size());
    size_t end = m.find(kDirectly);
    // Without the closing word the record still counts, under an empty host.
    add(r.time, Kept(end == std::string_view::npos ? std::string_view() : m.substr(0, end)),
        "direct", true, "");
    return;
  }
  std::string_view m = r.message.substr(kResolve.size());
  // For "resolve a.com failed by std-dns: x: y", the success text is not found; the second pass
  // yields host "a.com", path "std-dns" and detail "x: y", since only the first separator splits.
  for (bool ok : {true, false}) {
    std::string_view word = ok ? kSuccessBy : kFailedBy;
    size_t at = m.find(word);
    if (at == std::string_view::npos) continue;
    std::string_view rest = m.substr(at + word.size());
    size_t colon = rest.find(kBefore);
    if (colon == std::string_view::npos) return;
    add(r.time, Kept(m.substr(0, at)), Kept(rest.substr(0, colon)), ok,
        Kept(rest.substr(colon + kBefore.size())));
    return;
  }
}

void DnsTable::add(Millis t, std::string host, std::string path, bool ok, std::string detail) {
  // Both ends of the window are included.
  if ((options_.since && t < *options_.since) || (options_.until && t > *options_.until)) return;
  auto key = std::make_tuple(std::move(host), std::move(path), ok, std::move(detail));
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A full table still counts repeats of known entries; only new combinations are dropped, once
    // per record.
    if (entries_.size() >= kMaxEntries) {
      ++dropped_;
      return;
    }
    // The entry copies the strings before the key is moved into the map.
    DnsEntry e{std::get<0>(key), std::get<1>(key), ok, std::get<3>(key), 0, t, t};
    it = entries_.emplace(std::move(key), std::move(e)).first;
  }
  ++it->second.count;
  it->second.last = t;
}

void DnsTable::Fill(Report& r) const {
  for (const auto& [key, e] : entries_) r.dns.push_back(e);
  // Entries with equal first times keep the map's key order, so the output is deterministic.
  std::stable_sort(r.dns.begin(), r.dns.end(),
                   [](const DnsEntry& a, const DnsEntry& b) { return a.first < b.first; });
  if (dropped_ > 0) {
    r.warnings.push_back(fmt::format(
        "{} name resolution records with yet other texts were counted out of the DNS table",
        dropped_));
  }
}

}  // namespace report
