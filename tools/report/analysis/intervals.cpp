// Outages and degraded intervals in the sequence of finished probes.

#include <algorithm>

#include "tools/report/analysis/intervals.h"

namespace report {

namespace {
// The task names in order: "AB" for letters, "A1,B2" when a name is longer.
std::string taskList(const TextSet& tasks) {
  // The views point into the set's own strings, so nothing is copied before the sort.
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
  // A one-byte name is looked up in the table first and reaches the set only the first time. The
  // cast keeps a negative char from indexing before the table.
  bool* letter = task.size() == 1 ? &lettersSeen_[static_cast<unsigned char>(task[0])] : nullptr;
  if (letter == nullptr || !*letter) {
    if (!tasksSeen_.contains(task)) tasksSeen_.emplace(task);
    if (letter != nullptr) *letter = true;
  }
  if (ok) {
    // The failure run closes first: that may open or extend the degraded run and zero the counter,
    // so this success then counts as the first one after it.
    closeFailureRun();
    lastSuccessEnd_ = end;
    if (degraded_run_.open) ++successesSinceFailure_;
    return;
  }
  if (!run_.open) {
    run_ = Run{};
    run_.open = true;
    run_.firstBegin = std::min(begin, end);
    // With no success yet, INT64_MIN clamps to firstBegin. A failure from 100 to 500 after a
    // success that ended at 300 starts at 300. The min above keeps the clamp's lower bound from
    // passing its upper one.
    run_.start = std::clamp(lastSuccessEnd_, run_.firstBegin, end);
  }
  run_.end = std::max(run_.end, end);
  ++run_.failed;
  if (!run_.tasks.contains(task)) run_.tasks.emplace(task);
  // The code is part of the key only for HTTP statuses, so failures of another stage share one
  // entry.
  auto& cause = run_.causes[{stage, stage == Stage::HttpStatus ? httpCode : 0}];
  if (cause.first++ == 0) cause.second = Kept(error);
}

void IntervalFinder::Break() {
  // This must precede both closeDegraded, as it may open or extend a degraded run, and the
  // clearing of tasksSeen_, whose size it compares.
  closeFailureRun();
  closeDegraded();
  tasksSeen_.clear();
  lettersSeen_ = {};
  lastSuccessEnd_ = INT64_MIN;
}

void IntervalFinder::finishCause(Interval& iv, const Run& run) {
  int64_t best = -1;
  for (const auto& [key, value] : run.causes) {
    // On a tie the first key in map order stays: the lower stage, then the lower code.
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
  // With A and B seen, failures of A then B make an outage; A failing twice has one task of the
  // two needed and goes on to the degraded run.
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
  // A gap of exactly joinMs_ still joins.
  if (degraded_run_.open && run_.start - degraded_run_.end > joinMs_) closeDegraded();
  if (!degraded_run_.open) {
    degraded_run_ = Run{};
    degraded_run_.open = true;
    degraded_run_.start = run_.firstBegin;
    degraded_run_.end = run_.end;
    degradedProbes_ = 0;
  } else {
    // Successes count only once a later failure joins, so trailing ones are left out: a failure,
    // three successes and a failure give 5 probes, 2 failed.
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
