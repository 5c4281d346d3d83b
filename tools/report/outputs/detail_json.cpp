// The detail in the JSON document: under "detail", present only when the log holds detail.
// Durations are whole nanoseconds ("_ns"): plain integers, exact.

#include <boost/json.hpp>

#include "tools/report/outputs/detail.h"

namespace report {

namespace {

namespace json = boost::json;

// Serves both the overall table and each task's. A phase without samples has no key, so a consumer
// must read a missing key as "no samples" and not as zero time.
json::object tableJson(const PhaseTable& t) {
  json::object o;
  for (int i = 0; i < kPhases; ++i) {
    const PhaseStats& s = t.phases[i];
    if (s.count == 0) continue;
    o[PhaseKey(static_cast<Phase>(i))] = json::object{{"count", s.count},
                                                      {"p50_ns", s.p50.Nanoseconds()},
                                                      {"p90_ns", s.p90.Nanoseconds()},
                                                      {"p99_ns", s.p99.Nanoseconds()},
                                                      {"max_ns", s.max.Nanoseconds()}};
  }
  return o;
}

json::array cellsJson(const DetailReport& d) {
  json::array cells;
  // Unlike the chart, this keeps cells without probes, and each cell carries a key for every
  // phase. A mean of 0 therefore has to be read together with "probes".
  for (const PhaseCell& c : d.cells) {
    json::object co{{"start", FormatStamp(c.start)}, {"probes", c.probes}};
    for (int i = 0; i < kPhases; ++i) {
      // The key is the phase's own key with a suffix, so renaming a phase key changes the
      // document's format here as well as in the tables.
      co[std::string(PhaseKey(static_cast<Phase>(i))) + "_mean_ns"] = c.mean[i].Nanoseconds();
    }
    cells.push_back(std::move(co));
  }
  return cells;
}

json::array outagesJson(const DetailReport& d) {
  json::array outages;
  for (const OutagePhase& op : d.outages) {
    json::object oo{{"start", FormatStamp(op.start)},
                    {"end", FormatStamp(op.end)},
                    {"failures_with_detail", op.withDetail}};
    // The count and the two run times exist only beside a named phase. A consumer should test
    // "phase" for null before reading them; "failures_with_detail" is there in both cases.
    if (op.phase) {
      oo["phase"] = PhaseKey(*op.phase);
      oo["count"] = op.count;
      oo["ran_median_ns"] = op.ranMedian.Nanoseconds();
      oo["ran_max_ns"] = op.ranMax.Nanoseconds();
    } else {
      oo["phase"] = nullptr;
    }
    outages.push_back(std::move(oo));
  }
  return outages;
}

json::array addressesJson(const DetailReport& d) {
  json::array addresses;
  // Only raw counts are written, not the share the page shows. It can be worked out from "failed"
  // and the document's "failed_with_address": 3 of 12 is 25%.
  for (const AddressUse& a : d.addresses) {
    addresses.push_back(json::object{{"addr", a.addr},
                                     {"target", a.target},
                                     {"hops", a.hops},
                                     {"probes", a.probes},
                                     {"failed", a.failed},
                                     {"first", FormatStamp(a.first)},
                                     {"last", FormatStamp(a.last)}});
  }
  return addresses;
}

// The certificates seen, the earliest expiry in use and the warning about it.
void certificatesJson(json::object& detail, const DetailReport& d) {
  json::array certificates;
  for (const CertificateSeen& c : d.certificates) {
    // The texts go in unescaped, since the JSON serializer does its own quoting; HTML escaping
    // here would alter the values. Replaced certificates are included and told apart by "current".
    certificates.push_back(json::object{{"subject", c.subject},
                                        {"issuer", c.issuer},
                                        {"serial", c.serial},
                                        {"sha256", c.sha256},
                                        {"not_before", FormatUtcSecond(c.notBefore)},
                                        {"not_after", FormatUtcSecond(c.notAfter)},
                                        {"chain_expiry", FormatUtcSecond(c.chainExpiry)},
                                        {"chain_expiry_subject", c.chainExpirySubject},
                                        {"chain_expiry_depth", c.chainExpiryDepth},
                                        {"first", FormatStamp(c.first)},
                                        {"last", FormatStamp(c.last)},
                                        {"records", c.records},
                                        {"tasks", c.tasks},
                                        {"current", c.current}});
  }
  detail["certificates"] = std::move(certificates);
  // `earliestExpiry` is optional, so everything that depends on it stays inside this branch.
  // Otherwise the key is still written, as null, which keeps the set of keys the same.
  if (d.earliestExpiry) {
    detail["earliest_expiry"] = json::object{{"at", FormatUtcSecond(*d.earliestExpiry)},
                                             {"subject", d.earliestExpirySubject},
                                             {"days_left", d.DaysLeft()},
                                             {"from", FormatUtcSecond(d.certificateReference)}};
  } else {
    detail["earliest_expiry"] = nullptr;
  }
  std::string w = CertificateWarning(d);
  // Both branches are wrapped in `json::value` because a null pointer and a string have no common
  // type for the conditional. No warning gives null, not an empty string.
  detail["certificate_warning"] = w.empty() ? json::value(nullptr) : json::value(w);
}

}  // namespace

void DetailJson(json::object& o, const Report& r) {
  const DetailReport& d = r.detail;
  // Returns before `o` is touched, so a report without detail gains no key, not even an empty
  // object.
  if (d.Empty()) return;
  json::object detail;
  detail["probes"] = d.probes;
  detail["percentiles"] =
      "nearest rank, over the successful probes; a probe's phase summed over its redirects";
  json::object tasks;
  // Keyed by the task as the report stores it, without the `TaskText` label used on the page. A
  // task whose phases have no samples gets an empty object.
  for (const auto& [task, t] : d.tasks) tasks[task] = tableJson(t);
  detail["phases"] = json::object{{"overall", tableJson(d.overall)}, {"tasks", std::move(tasks)}};
  detail["cells"] = cellsJson(d);
  detail["outages"] = outagesJson(d);
  detail["addresses"] = addressesJson(d);
  detail["failed_with_address"] = FailedWithAddress(d);
  detail["addresses_dropped_hops"] = d.addressesDropped;
  // Adds three keys of its own to `detail`, so it has to run before the object is moved into `o`
  // on the next line.
  certificatesJson(detail, d);
  o["detail"] = std::move(detail);
}

}  // namespace report
