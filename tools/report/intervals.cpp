// Latency histogram and the outage / degraded interval finder.

#include <algorithm>
#include <cmath>

#include "tools/report/report.h"

namespace report {

// --- Histogram ------------------------------------------------------------------------------

namespace {
constexpr int64_t kBase = 10'000;  // ns: bin 1 starts at 10 µs
constexpr int kPerDoubling = 16;   // bins per doubling: the 4 bits after the leading one

// The bin of a value: 0 below kBase, then 16 equal bins per doubling.
int binOf(int64_t ns, int bins) {
  if (ns < kBase) return 0;
  uint64_t v = static_cast<uint64_t>(ns / kBase) << 4;  // 4 extra bits for the fraction
  int e = 63 - __builtin_clzll(v);                      // >= 4
  int sub = static_cast<int>((v >> (e - 4)) & 15);
  return std::min(1 + (e - 4) * kPerDoubling + sub, bins - 1);
}

// The middle of a bin, in ns.
double midOf(int bin) {
  if (bin == 0) return kBase / 2.0;
  int e = (bin - 1) / kPerDoubling;
  int sub = (bin - 1) % kPerDoubling;
  return kBase * std::ldexp(1.0 + (sub + 0.5) / kPerDoubling, e);
}
}  // namespace

void Histogram::Add(platform::Duration d) {
  int64_t ns = std::max<int64_t>(d.Nanoseconds(), 0);
  ++bins_[binOf(ns, kBins)];
  if (count_ == 0 || ns < min_) min_ = ns;
  if (count_ == 0 || ns > max_) max_ = ns;
  ++count_;
}

void Histogram::Merge(const Histogram& o) {
  if (o.count_ == 0) return;
  for (int i = 0; i < kBins; ++i) bins_[i] += o.bins_[i];
  min_ = count_ == 0 ? o.min_ : std::min(min_, o.min_);
  max_ = count_ == 0 ? o.max_ : std::max(max_, o.max_);
  count_ += o.count_;
}

platform::Duration Histogram::Quantile(double q) const {
  if (count_ == 0) return {};
  // The rank of the value asked for (nearest rank), then the middle of its bin.
  int64_t rank = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * count_)));
  int64_t seen = 0;
  int bin = 0;
  for (; bin < kBins; ++bin) {
    seen += bins_[bin];
    if (seen >= rank) break;
  }
  double mid = midOf(bin);
  // Three significant digits: the bins are not finer than that.
  double scale = std::pow(10.0, std::floor(std::log10(mid)) - 2);
  mid = std::round(mid / scale) * scale;
  int64_t v = std::clamp(static_cast<int64_t>(mid), min_, max_);
  return platform::Duration(v);
}

// --- IntervalFinder -------------------------------------------------------------------------

namespace {
// The task names in order: "AB" for letters, "A1,B2" when a name is longer.
std::string taskList(const TextSet& tasks) {
  std::vector<std::string_view> names(tasks.begin(), tasks.end());
  std::sort(names.begin(), names.end());
  bool letters = std::all_of(names.begin(), names.end(), [](auto n) { return n.size() == 1; });
  std::string out;
  for (std::string_view n : names) {
    if (!letters && !out.empty()) out += ',';
    out += n;
  }
  return out;
}
}  // namespace

void IntervalFinder::Finished(Millis begin, Millis end, std::string_view task, bool ok, Stage stage,
                              int httpCode, std::string_view error) {
  bool* letter = task.size() == 1 ? &lettersSeen_[static_cast<unsigned char>(task[0])] : nullptr;
  if (letter == nullptr || !*letter) {
    if (!tasksSeen_.contains(task)) tasksSeen_.emplace(task);
    if (letter != nullptr) *letter = true;
  }
  if (ok) {
    closeFailureRun();
    lastSuccessEnd_ = end;
    if (degraded_run_.open) ++successesSinceFailure_;
    return;
  }
  if (!run_.open) {
    run_ = Run{};
    run_.open = true;
    run_.firstBegin = std::min(begin, end);
    run_.start = std::clamp(lastSuccessEnd_, run_.firstBegin, end);
  }
  run_.end = std::max(run_.end, end);
  ++run_.failed;
  if (!run_.tasks.contains(task)) run_.tasks.emplace(task);
  auto& cause = run_.causes[{stage, stage == Stage::HttpStatus ? httpCode : 0}];
  if (cause.first++ == 0) cause.second = std::string(error.substr(0, kMaxKeptText));
}

void IntervalFinder::Break() {
  closeFailureRun();
  closeDegraded();
  tasksSeen_.clear();
  lettersSeen_ = {};
  lastSuccessEnd_ = INT64_MIN;
}

void IntervalFinder::finishCause(Interval& iv, const Run& run) {
  int64_t best = -1;
  for (const auto& [key, value] : run.causes) {
    if (value.first > best) {
      best = value.first;
      iv.cause = key.first;
      iv.causeCode = key.second;
      iv.example = value.second;
    }
  }
}

void IntervalFinder::mergeCauses(Run& into, const Run& from) {
  for (const auto& [key, value] : from.causes) {
    auto& c = into.causes[key];
    if (c.first == 0) c.second = value.second;
    c.first += value.first;
  }
}

void IntervalFinder::closeFailureRun() {
  if (!run_.open) return;
  run_.open = false;
  // Every task of the run failed, one after another with no success between: the connection
  // was down, not just one probe unlucky.
  bool allTasks = run_.failed >= 2 && run_.tasks.size() >= std::max<size_t>(tasksSeen_.size(), 2);
  if (allTasks) {
    closeDegraded();
    Interval iv;
    iv.start = run_.start;
    iv.end = run_.end;
    iv.probes = run_.failed;
    iv.failed = run_.failed;
    iv.tasks = taskList(run_.tasks);
    finishCause(iv, run_);
    outages_.push_back(std::move(iv));
    return;
  }
  if (degraded_run_.open && run_.start - degraded_run_.end > joinMs_) closeDegraded();
  if (!degraded_run_.open) {
    degraded_run_ = Run{};
    degraded_run_.open = true;
    degraded_run_.start = run_.firstBegin;
    degraded_run_.end = run_.end;
    degradedProbes_ = 0;
  } else {
    degradedProbes_ += successesSinceFailure_;
  }
  successesSinceFailure_ = 0;
  degraded_run_.end = std::max(degraded_run_.end, run_.end);
  degraded_run_.failed += run_.failed;
  degradedProbes_ += run_.failed;
  degraded_run_.tasks.insert(run_.tasks.begin(), run_.tasks.end());
  mergeCauses(degraded_run_, run_);
}

void IntervalFinder::closeDegraded() {
  if (!degraded_run_.open) return;
  degraded_run_.open = false;
  Interval iv;
  iv.start = degraded_run_.start;
  iv.end = degraded_run_.end;
  iv.probes = degradedProbes_;
  iv.failed = degraded_run_.failed;
  iv.tasks = taskList(degraded_run_.tasks);
  finishCause(iv, degraded_run_);
  degraded_.push_back(std::move(iv));
  successesSinceFailure_ = 0;
}

}  // namespace report
