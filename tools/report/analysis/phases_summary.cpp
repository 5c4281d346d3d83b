// The detail's summary: the counts of DetailCounts turned into the report's DetailReport, with
// exact nearest-rank percentiles.

#include <algorithm>

#include "tools/report/analysis/phases.h"

namespace report {

using platform::Duration;

namespace {

// The value at nearest rank p% of sorted values (n >= 1): the ceil(p * n / 100)-th.
int64_t nearestRank(const std::vector<int64_t>& sorted, int64_t percent) {
  const auto n = static_cast<int64_t>(sorted.size());
  // Adding 99 before the integer division rounds up: for 10 values, 90% gives 999 / 100 = 9, the
  // ninth value, and 99% gives 1089 / 100 = 10, the last.
  const int64_t rank = std::max<int64_t>(1, (percent * n + 99) / 100);
  return sorted[static_cast<size_t>(rank - 1)];
}

// Sorts the caller's vector in place, as nearestRank needs; no values give a default PhaseStats.
PhaseStats statsOf(std::vector<int64_t>& values) {
  PhaseStats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = static_cast<int64_t>(values.size());
  s.p50 = Duration(nearestRank(values, 50));
  s.p90 = Duration(nearestRank(values, 90));
  s.p99 = Duration(nearestRank(values, 99));
  s.max = Duration(values.back());
  return s;
}

}  // namespace

// Certificates come from records of their own, not from probes, so they are filled in even when no
// probe had detail.
void DetailCounts::Fill(Report& r) const {
  DetailReport& d = r.detail;
  d.probes = probes_;
  if (probes_ > 0) {
    fillPhases(d);
    fillCells(r, d);
    fillOutages(r, d);
  }
  fillAddresses(d);
  fillCertificates(r, d);
}

// Each phase is ranked over just the samples that went through it, so the counts within one table
// may differ.
PhaseTable DetailCounts::table(int task) const {
  PhaseTable t;
  for (int i = 0; i < kPhases; ++i) {
    std::vector<int64_t> values;
    for (const Sample& s : samples_) {
      if (s.ns[i] >= 0 && (task < 0 || s.task == static_cast<uint32_t>(task))) {
        values.push_back(s.ns[i]);
      }
    }
    t.phases[i] = statsOf(values);
  }
  return t;
}

void DetailCounts::fillPhases(DetailReport& d) const {
  d.overall = table(-1);
  // table takes the index in tasks_, so the sort by name waits until the tables are built.
  for (size_t i = 0; i < tasks_.size(); ++i) {
    d.tasks.emplace_back(tasks_[i], table(static_cast<int>(i)));
  }
  std::sort(d.tasks.begin(), d.tasks.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The cells of the time line: the same starts and width.
void DetailCounts::fillCells(const Report& r, DetailReport& d) const {
  const Millis width = r.bucket.Nanoseconds() / 1'000'000;
  if (r.cells.empty() || width <= 0) return;
  // A sample's cell is its number on the grid of widths less the first cell's. With width 5000 and
  // a first cell at 10000, a sample begun at 17300 falls into cell 3 - 2 = 1.
  const Millis first = FloorDiv(r.cells.front().start, width);
  std::vector<std::array<int64_t, kPhases>> sums(r.cells.size());
  std::vector<int64_t> counts(r.cells.size(), 0);
  for (const Sample& s : samples_) {
    const Millis k = FloorDiv(s.begin, width) - first;
    if (k < 0 || k >= static_cast<Millis>(r.cells.size())) continue;
    const auto at = static_cast<size_t>(k);
    ++counts[at];
    // A phase the probe was not in (-1) adds nothing to the sum, yet the probe stays in the
    // divisor; table leaves such samples out instead.
    for (int i = 0; i < kPhases; ++i) sums[at][i] += std::max<int64_t>(s.ns[i], 0);
  }
  for (size_t k = 0; k < r.cells.size(); ++k) {
    PhaseCell c;
    c.start = r.cells[k].start;
    c.probes = counts[k];
    for (int i = 0; i < kPhases && counts[k] > 0; ++i) c.mean[i] = Duration(sums[k][i] / counts[k]);
    d.cells.push_back(c);
  }
}

void DetailCounts::fillOutages(const Report& r, DetailReport& d) const {
  std::vector<Failure> failures = failures_;
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.end < b.end; });
  for (const Interval& iv : r.outages) {
    OutagePhase o;
    o.start = iv.start;
    o.end = iv.end;
    std::array<int64_t, kPhases> count{};
    // Both ends of the outage are included. The search and the loop's early stop rely on the sort
    // by end above.
    auto from = std::lower_bound(failures.begin(), failures.end(), iv.start,
                                 [](const Failure& f, Millis t) { return f.end < t; });
    auto to = from;
    for (; to != failures.end() && to->end <= iv.end; ++to) {
      ++o.withDetail;
      if (to->phase >= 0) ++count[to->phase];
    }
    // On a tie the phase with the lower number wins. If no failure here has a phase, the maximum
    // is 0 and the outage keeps its default phase and times.
    const auto most = std::max_element(count.begin(), count.end());
    if (*most > 0) {
      const int ph = static_cast<int>(most - count.begin());
      o.phase = static_cast<Phase>(ph);
      o.count = *most;
      std::vector<int64_t> ran;
      for (auto f = from; f != to; ++f) {
        if (f->phase == ph) ran.push_back(f->ran);
      }
      PhaseStats s = statsOf(ran);
      o.ranMedian = s.p50;
      o.ranMax = s.max;
    }
    d.outages.push_back(o);
  }
}

void DetailCounts::fillAddresses(DetailReport& d) const {
  for (const auto& [key, a] : addresses_) d.addresses.push_back(a);
  std::stable_sort(d.addresses.begin(), d.addresses.end(),
                   [](const AddressUse& a, const AddressUse& b) { return a.hops > b.hops; });
  d.addressesDropped = addressesDropped_;
}

void DetailCounts::fillCertificates(const Report& r, DetailReport& d) const {
  for (const std::string& sha : certificateOrder_) {
    CertificateSeen c = certificates_.at(sha);
    for (const auto& [task, last] : lastOfTask_) c.current = c.current || last == sha;
    // Without the request's id no task is named: the certificate is taken as in use.
    if (lastOfTask_.empty()) c.current = true;
    d.certificates.push_back(std::move(c));
  }
  // Without a given now, the later of the last probe time and the last record is used. The offset
  // is then taken off in milliseconds to get UTC: 3600 seconds become 3600000.
  Millis reference = options_.now.value_or(std::max(r.last.value_or(lastRecord_), lastRecord_));
  d.certificateReference = reference - options_.utcOffsetSeconds * 1000;
  for (const CertificateSeen& c : d.certificates) {
    // Only certificates in use compete, and on equal expiry the one seen first stays.
    if (!c.current || (d.earliestExpiry && *d.earliestExpiry <= c.chainExpiry)) continue;
    d.earliestExpiry = c.chainExpiry;
    d.earliestExpirySubject = c.chainExpirySubject;
  }
}

}  // namespace report
