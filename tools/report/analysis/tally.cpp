/*
 * Counts settled probes one at a time and turns the counts into the report's totals. Add puts a
 * probe under its task and the total, and one with an undisputed outcome also under the hour and
 * day it began in, with failures sorted by stage. Fill only reads what Add gathered, so probes
 * added later are missing from that report; latency is handed to it ready-made.
 */
#include "tools/report/analysis/tally.h"

#include <algorithm>

namespace report {

namespace {

constexpr size_t kMaxOtherTexts = 512;  // distinct "other" error texts kept apart

}  // namespace

std::optional<double> Counts::Availability() const {
  if (Finished() == 0) return std::nullopt;
  return 100.0 * static_cast<double>(ok) / static_cast<double>(Finished());
}

// The counts of the hour or day of a probe outside the one of the probe before.
Counts& Tally::enter(std::map<Millis, Counts>& m, LastPeriod& last, Millis t, Millis width) {
  // The cached pointer stays valid as periods are added, since a std::map never moves its
  // elements. With width 1000, t = 2500 gives key 2 and the range [2000, 3000).
  const Millis key = FloorDiv(t, width);
  last = {key * width, key * width + width, &m[key]};
  return *last.counts;
}

void Tally::span(Millis begin, Millis end) {
  first_ = std::min(first_, begin);
  last_ = std::max(last_, end);
}

void Tally::Add(const Probe& p, size_t task) {
  if (task >= tasks_.size()) {
    tasks_.resize(task + 1);
    recentTasks_.resize(task + 1);
  }
  auto& [name, tc] = tasks_[task];
  if (name.empty()) name = p.key;
  if (!p.end) {
    ++tc.unfinished;
    ++total_.unfinished;
    span(p.begin, p.begin);
    return;
  }
  span(p.begin, *p.end);
  if (p.disputed) {
    ++tc.disputed;
    ++total_.disputed;
    return;
  }
  // Hours and days go by the probe's begin, the recent counts by its end.
  Counts& hour = period(hours_, lastHour_, p.begin, kHourMs);
  Counts& day = period(days_, lastDay_, p.begin, kDayMs);
  lastFinished_ = std::max(lastFinished_, *p.end);
  if (recent(*p.end)) {
    Counts& rc = recentTasks_[task];
    if (p.ok) {
      ++rc.ok;
    } else {
      ++rc.failed;
      // The code is part of the key for HttpStatus alone; other stages use 0 so that each stays
      // one entry.
      ++recentStages_[{p.stage, p.stage == Stage::HttpStatus ? p.httpCode : 0}];
    }
  }
  if (p.ok) {
    ++tc.ok;
    ++total_.ok;
    ++hour.ok;
    ++day.ok;
    lastSuccess_ = std::max(lastSuccess_, *p.end);
    return;
  }
  ++tc.failed;
  ++total_.failed;
  ++hour.failed;
  ++day.failed;
  ++stages_[{p.stage, p.stage == Stage::HttpStatus ? p.httpCode : 0}];
  if (p.stage == Stage::Other) {
    auto it = otherTexts_.find(p.error);
    if (it != otherTexts_.end()) {
      // Texts already kept go on counting at the limit; new ones are dropped, though the stage's
      // count above still includes them.
      ++it->second;
    } else if (otherTexts_.size() < kMaxOtherTexts) {
      otherTexts_.emplace(p.error, 1);
    }
  }
}

void Tally::Fill(Report& r, const Histogram& latency) const {
  r.first = given(first_);
  r.last = given(last_);
  r.lastFinished = given(lastFinished_);
  r.lastSuccess = given(lastSuccess_);
  for (size_t i = 0; i < tasks_.size(); ++i) {
    const auto& [name, c] = tasks_[i];
    // Growing tasks_ to reach a higher place can leave unused, nameless entries between.
    if (c.ok + c.failed + c.unfinished + c.disputed == 0) continue;
    r.tasks[name] = c;
    if (now_) r.recentTasks[name] = recentTasks_[i];
  }
  for (const auto& [key, count] : recentStages_) {
    r.recentStages.push_back(StageCount{key.first, key.second, count, {}});
  }
  r.total = total_;
  r.latencyCount = latency.Count();
  r.p50 = latency.Quantile(0.50);
  r.p90 = latency.Quantile(0.90);
  r.p99 = latency.Quantile(0.99);
  r.max = latency.Max();

  std::vector<std::pair<std::string, int64_t>> others(otherTexts_.begin(), otherTexts_.end());
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (others.size() > 3) others.resize(3);
  for (const auto& [key, count] : stages_) {
    StageCount sc{key.first, key.second, count, {}};
    if (key.first == Stage::Other) sc.examples = others;
    r.stages.push_back(std::move(sc));
  }
  // Equal counts keep the map's order: by stage, then by HTTP code.
  std::stable_sort(r.stages.begin(), r.stages.end(),
                   [](const StageCount& a, const StageCount& b) { return a.count > b.count; });
  for (const auto& [h, c] : hours_) r.hours.push_back(Period{h * kHourMs, c});
  for (const auto& [d, c] : days_) r.days.push_back(Period{d * kDayMs, c});
}

}  // namespace report
