// Outages and degraded intervals in the sequence of finished probes.

#include <algorithm>

#include "tools/report/analysis/intervals.h"

namespace report {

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
                              int httpCode, std::string_view error, std::string_view shown) {
  // One-letter names skip the set lookup once seen. The array mirrors tasksSeen_, so the two must
  // be cleared together.
  bool* letter = task.size() == 1 ? &lettersSeen_[static_cast<unsigned char>(task[0])] : nullptr;
  if (letter == nullptr || !*letter) {
    if (!tasksSeen_.contains(task)) tasksSeen_.emplace(task);
    if (letter != nullptr) *letter = true;
  }
  if (ok) {
    // Closing comes first: it may open a degraded run, and this success then counts as the first
    // one after its failures.
    closeFailureRun();
    lastSuccessEnd_ = end;
    if (degraded_run_.open) ++successesSinceFailure_;
    return;
  }
  if (!run_.open) {
    run_ = Run{};
    run_.open = true;
    // The min keeps the clamp's lower bound at or below its upper one even when the clock stepped
    // back during the probe.
    run_.firstBegin = std::min(begin, end);
    // A failure from 100 to 400 after a success that ended at 250 starts at 250; with no success
    // yet, INT64_MIN clamps to the begin, 100.
    run_.start = std::clamp(lastSuccessEnd_, run_.firstBegin, end);
  }
  run_.end = std::max(run_.end, end);
  ++run_.failed;
  if (!run_.tasks.contains(task)) run_.tasks.emplace(task);
  // Tasks and shown names are kept in separate sets, so two tasks shown alike still count as two
  // when the run is judged.
  if (shown.empty()) shown = task;
  if (!run_.shown.contains(shown)) run_.shown.emplace(shown);
  const int code = stage == Stage::HttpStatus ? httpCode : 0;
  auto cause = std::find_if(run_.causes.begin(), run_.causes.end(), [&](const CauseCount& c) {
    return c.stage == stage && c.code == code;
  });
  if (cause == run_.causes.end()) {
    run_.causes.push_back({stage, code, 0, std::min(begin, end), end, Kept(error)});
    // push_back may move the elements, so the iterator is taken again.
    cause = run_.causes.end() - 1;
  }
  ++cause->count;
  cause->last = std::max(cause->last, end);
}

void IntervalFinder::Break() {
  // The failure run closes before the degraded one because it may still join it, and before
  // tasksSeen_ is cleared because it is judged against that set.
  closeFailureRun();
  closeDegraded();
  tasksSeen_.clear();
  lettersSeen_ = {};
  lastSuccessEnd_ = INT64_MIN;
}

void IntervalFinder::finishCause(Interval& iv, const Run& run) {
  // The dominant cause: the most failures; of equal counts, the first stage (and status) in
  // their order.
  const CauseCount* best = nullptr;
  // Causes are stored by first failure, so ties need the explicit comparison to not depend on
  // arrival order.
  for (const CauseCount& c : run.causes) {
    if (best == nullptr || c.count > best->count ||
        (c.count == best->count &&
         std::pair(c.stage, c.code) < std::pair(best->stage, best->code))) {
      best = &c;
    }
  }
  if (best != nullptr) {
    iv.cause = best->stage;
    iv.causeCode = best->code;
    iv.example = best->example;
  }
  iv.causes = run.causes;
}

void MergeCauses(std::vector<CauseCount>& into, const std::vector<CauseCount>& from) {
  for (const CauseCount& f : from) {
    auto c = std::find_if(into.begin(), into.end(), [&](const CauseCount& c) {
      return c.stage == f.stage && c.code == f.code;
    });
    if (c == into.end()) {
      into.push_back(f);
    } else {
      c->count += f.count;
      c->first = std::min(c->first, f.first);
      c->last = std::max(c->last, f.last);
    }
  }
}

void IntervalFinder::closeFailureRun() {
  if (!run_.open) return;
  run_.open = false;
  // Every task of the run failed, one after another with no success between: the connection
  // was down, not just one probe unlucky.
  bool allTasks = run_.failed >= 2 && run_.tasks.size() >= std::max<size_t>(tasksSeen_.size(), 2);
  // With A and B seen, failures A, B make an outage; A, A do not, as one task is fewer than two.
  // Any open degraded interval ends here, so none reaches across an outage.
  if (allTasks) {
    closeDegraded();
    Interval iv;
    iv.start = run_.start;
    iv.end = run_.end;
    iv.probes = run_.failed;
    iv.failed = run_.failed;
    iv.tasks = taskList(run_.shown);
    finishCause(iv, run_);
    outages_.push_back(std::move(iv));
    return;
  }
  // A distance of exactly joinMs_ still joins; with the default minute, 60000 ms joins and 60001
  // ms starts a new interval.
  if (degraded_run_.open && run_.start - degraded_run_.end > joinMs_) closeDegraded();
  if (!degraded_run_.open) {
    degraded_run_ = Run{};
    degraded_run_.open = true;
    degraded_run_.start = run_.firstBegin;
    degraded_run_.end = run_.end;
    degradedProbes_ = 0;
  } else {
    // Successes are added only once another failure run joins, so those after the last failure
    // stay out. One failure, three successes and one failure give 1 + 3 + 1 = 5 probes, 2 of them
    // failed.
    degradedProbes_ += successesSinceFailure_;
  }
  successesSinceFailure_ = 0;
  degraded_run_.end = std::max(degraded_run_.end, run_.end);
  degraded_run_.failed += run_.failed;
  degradedProbes_ += run_.failed;
  degraded_run_.tasks.insert(run_.tasks.begin(), run_.tasks.end());
  degraded_run_.shown.insert(run_.shown.begin(), run_.shown.end());
  MergeCauses(degraded_run_.causes, run_.causes);
}

void IntervalFinder::closeDegraded() {
  if (!degraded_run_.open) return;
  degraded_run_.open = false;
  Interval iv;
  iv.start = degraded_run_.start;
  iv.end = degraded_run_.end;
  iv.probes = degradedProbes_;
  iv.failed = degraded_run_.failed;
  iv.tasks = taskList(degraded_run_.shown);
  finishCause(iv, degraded_run_);
  degraded_.push_back(std::move(iv));
  successesSinceFailure_ = 0;
}

}  // namespace report
