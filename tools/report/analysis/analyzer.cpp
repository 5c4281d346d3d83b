// The analysis: pairs "begin request" with its outcome within each run of the process and
// accumulates everything the report shows, in one pass.

#include <algorithm>
#include <charconv>
#include <deque>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "tools/report/analysis/analysis.h"

namespace report {

using platform::Duration;

namespace {

constexpr Millis kHour = 3'600'000;
constexpr Millis kDay = 24 * kHour;
// Time-line widths; each divides the next, so buckets merge exactly when the span grows.
constexpr Millis kLadder[] = {1000,    5000,  15'000,    60'000, 300'000,
                              900'000, kHour, 3 * kHour, kDay,   7 * kDay};
// Before the width steps up. The automatic choice never shows more than kMaxCells cells, so
// widths with more buckets than this are never needed.
constexpr size_t kMaxBuckets = 600;
constexpr size_t kMaxFixedBuckets = 20000;  // with --bucket, before it is widened
constexpr size_t kMaxCells = 150;           // aim of the automatic choice
constexpr size_t kMaxDistinctTexts = 512;   // "other" texts and DNS entries kept apart
// Finished probes held for a second outcome; past this the oldest is counted anyway (a task
// that stopped beginning new probes must not hold the others back for ever).
constexpr size_t kMaxHeld = 2 * Analyzer::kMaxTasks;

std::string kept(std::string_view s) { return std::string(s.substr(0, kMaxKeptText)); }

Millis floorDiv(Millis a, Millis b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

std::string_view between(std::string_view s, std::string_view from, std::string_view to) {
  size_t a = s.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  size_t b = to.empty() ? s.size() : s.find(to, a);
  if (b == std::string_view::npos) return {};
  return s.substr(a, b - a);
}

std::string_view taskOf(std::string_view id) {
  size_t n = id.size();
  while (n > 0 && id[n - 1] >= '0' && id[n - 1] <= '9') --n;
  return id.substr(0, n);
}

struct Acc {
  Counts counts;
  std::array<int64_t, kStages> byStage{};
  Histogram latency;
  void Merge(const Acc& o) {
    counts.ok += o.counts.ok;
    counts.failed += o.counts.failed;
    counts.unfinished += o.counts.unfinished;
    counts.disputed += o.counts.disputed;
    for (int i = 0; i < kStages; ++i) byStage[i] += o.byStage[i];
    latency.Merge(o.latency);
  }
};

struct InFlight {
  std::string id;
  Millis begin = 0;
  bool outside = false;  // began outside --since/--until
};

struct TaskState {
  Counts counts;
  int64_t begunInRun = -1;  // the last run (Analyzer::State::runNumber) with a begin
};

// A finished probe whose outcome is not counted yet: a second outcome may still dispute it.
struct Held {
  std::string id;
  TaskState* task = nullptr;
  Millis begin = 0, end = 0;
  Duration took;
  bool ok = false;
  Stage stage = Stage::None;
  int httpCode = 0;
  std::string error;
  bool disputed = false;
  bool closed = false;  // its task began the next probe
};

}  // namespace

std::optional<double> Counts::Availability() const {
  if (Finished() == 0) return std::nullopt;
  return 100.0 * static_cast<double>(ok) / static_cast<double>(Finished());
}

struct Analyzer::State {
  Options options;
  std::function<void(const Probe&)> sink;
  std::vector<RunInfo> runs;
  std::vector<InFlight> inFlight;
  std::deque<Held> held;  // in the order of their outcomes
  std::unordered_map<std::string, TaskState, TextHash, std::equal_to<>> taskStates;
  std::array<TaskState*, 256> byLetter{};  // one-letter tasks, the usual names
  int64_t runNumber = 0;
  int64_t skippedRecords = 0;
  int64_t unmatched = 0;
  Counts total;
  Histogram latency;
  IntervalFinder finder;
  std::map<std::pair<Stage, int>, int64_t> stages;
  std::map<std::string, int64_t, std::less<>> otherTexts;
  std::map<std::tuple<std::string, std::string, bool, std::string>, DnsEntry> dns;
  int64_t dnsDropped = 0;
  std::map<Millis, Counts> hours, days;
  std::pair<Millis, Counts*> lastHour{0, nullptr}, lastDay{0, nullptr};
  Millis width = 0;
  size_t ladder = 0;
  bool widened = false;
  std::map<Millis, Acc> buckets;
  Millis lastKey = 0;
  Acc* lastAcc = nullptr;  // the bucket of lastKey: probes mostly fall into the one before
  std::optional<Millis> first, last;
  std::optional<Millis> lastFinished, lastSuccess;

  bool inWindow(Millis t) const {
    return (!options.since || t >= *options.since) && (!options.until || t <= *options.until);
  }

  RunInfo& run(Millis t) {
    if (runs.empty()) {
      RunInfo r;
      r.start = t;
      runs.push_back(r);
    }
    return runs.back();
  }

  Acc& bucket(Millis t) {
    Millis key = floorDiv(t, width);
    if (lastAcc != nullptr && key == lastKey) return *lastAcc;
    Acc* a = &buckets[key];
    size_t cap = options.bucket.Nanoseconds() > 0 ? kMaxFixedBuckets : kMaxBuckets;
    if (buckets.size() > cap) {
      coarsen();
      key = floorDiv(t, width);
      a = &buckets[key];
    }
    lastKey = key;
    lastAcc = a;
    return *a;
  }

  void coarsen() {
    Millis next = width * 2;
    if (options.bucket.Nanoseconds() > 0) {
      widened = true;
    } else if (ladder + 1 < std::size(kLadder)) {
      next = kLadder[++ladder];
    }
    std::map<Millis, Acc> merged;
    for (auto& [key, acc] : buckets) merged[floorDiv(key * width, next)].Merge(acc);
    buckets = std::move(merged);
    width = next;
    lastAcc = nullptr;
  }

  // The counts of one hour or day; probes mostly fall into the one before.
  static Counts& period(std::map<Millis, Counts>& m, std::pair<Millis, Counts*>& last, Millis key) {
    if (last.second == nullptr || last.first != key) last = {key, &m[key]};
    return *last.second;
  }

  // The state of a task; none when it would be one task too many.
  TaskState* task(std::string_view name) {
    TaskState** letter =
        name.size() == 1 ? &byLetter[static_cast<unsigned char>(name[0])] : nullptr;
    if (letter != nullptr && *letter != nullptr) return *letter;
    auto it = taskStates.find(name);
    if (it == taskStates.end()) {
      if (taskStates.size() >= Analyzer::kMaxTasks) return nullptr;
      it = taskStates.emplace(std::string(name), TaskState{}).first;
    }
    // Elements of an unordered_map stay where they are when it grows.
    if (letter != nullptr) *letter = &it->second;
    return &it->second;
  }

  void span(Millis begin, Millis end) {
    first = first ? std::min(*first, begin) : begin;
    last = last ? std::max(*last, end) : end;
  }

  void unfinished(const InFlight& f) {
    if (f.outside) return;
    std::string_view task = taskOf(f.id);
    RunInfo& r = run(f.begin);
    ++r.probes;
    ++r.unfinished;
    ++this->task(task)->counts.unfinished;
    ++total.unfinished;
    ++bucket(f.begin).counts.unfinished;
    span(f.begin, f.begin);
    if (sink) {
      Probe p;
      p.run = static_cast<int>(runs.size());
      p.id = f.id;
      p.task = task;
      p.begin = f.begin;
      sink(p);
    }
  }

  void endRun() {
    while (!held.empty()) commitFront();
    for (const InFlight& f : inFlight) unfinished(f);
    inFlight.clear();
    ++runNumber;
    finder.Break();
  }

  Held* heldProbe(std::string_view id) {
    for (Held& h : held) {
      if (h.id == id) return &h;
    }
    return nullptr;
  }

  // Counts the held probes whose window for a second outcome has closed, oldest first.
  void drainHeld() {
    while (!held.empty() && (held.front().closed || held.size() > kMaxHeld)) commitFront();
  }

  void begin(const Record& r, const ProbeFields& pf, TaskState* task) {
    task->begunInRun = runNumber;
    if (Held* h = heldProbe(pf.id)) {
      // A probe that already has its outcome cannot begin again.
      h->disputed = true;
      return;
    }
    for (Held& h : held) {
      if (h.task == task) h.closed = true;
    }
    drainHeld();
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
      // The same id again in one run: the earlier probe never ended.
      if (it->id == pf.id) {
        unfinished(*it);
        inFlight.erase(it);
        break;
      }
    }
    // Far more probes in flight than tasks: their outcomes are lost, not coming.
    if (inFlight.size() >= 64) {
      unfinished(inFlight.front());
      inFlight.erase(inFlight.begin());
    }
    inFlight.push_back(InFlight{std::string(pf.id), r.time, !inWindow(r.time)});
  }

  void outcome(const Record& r, const ProbeFields& pf, TaskState* task) {
    if (Held* h = heldProbe(pf.id)) {
      h->disputed = true;
      return;
    }
    Duration took;
    bool haveTook = false;
    if (!pf.took.empty()) {
      auto d = platform::ParseDuration(pf.took);
      if (d.ok()) {
        took = *d;
        haveTook = true;
      }
    }
    Millis begin = r.time - took.Nanoseconds() / 1'000'000;
    bool found = false;
    for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
      if (it->id == pf.id) {
        if (it->outside) {
          inFlight.erase(it);
          return;
        }
        begin = it->begin;
        inFlight.erase(it);
        found = true;
        break;
      }
    }
    if (!found) {
      // Only a request that ran when the log began may lack its begin: in a run whose start is
      // not in the log, before its task's first begin.
      bool beganBeforeTheLog = !run(begin).startSeen && task->begunInRun != runNumber;
      if (!beganBeforeTheLog) {
        ++unmatched;
        return;
      }
      if (!inWindow(begin)) return;
    }
    if (!haveTook) took = ToDuration(r.time - begin);

    Outcome o = ClassifyOutcome(r.kind, r.message);
    Held h;
    h.id.assign(pf.id);
    h.task = task;
    h.begin = begin;
    h.end = r.time;
    h.took = took;
    h.ok = o.ok;
    h.stage = o.stage;
    h.httpCode = o.httpCode;
    h.error = kept(o.error);
    held.push_back(std::move(h));
    drainHeld();
  }

  void commitFront() {
    Held h = std::move(held.front());
    held.pop_front();
    std::string_view task = taskOf(h.id);
    RunInfo& ri = run(h.begin);
    ++ri.probes;
    Counts& tc = h.task->counts;
    Acc& acc = bucket(h.begin);
    if (h.disputed) {
      ++ri.disputed;
      ++tc.disputed;
      ++total.disputed;
      ++acc.counts.disputed;
    } else if (h.ok) {
      ++tc.ok;
      ++total.ok;
      ++period(hours, lastHour, floorDiv(h.begin, kHour)).ok;
      ++period(days, lastDay, floorDiv(h.begin, kDay)).ok;
      ++acc.counts.ok;
      acc.latency.Add(h.took);
      latency.Add(h.took);
    } else {
      ++tc.failed;
      ++total.failed;
      ++period(hours, lastHour, floorDiv(h.begin, kHour)).failed;
      ++period(days, lastDay, floorDiv(h.begin, kDay)).failed;
      ++acc.counts.failed;
      ++acc.byStage[static_cast<int>(h.stage)];
      ++stages[{h.stage, h.stage == Stage::HttpStatus ? h.httpCode : 0}];
      if (h.stage == Stage::Other) {
        auto it = otherTexts.find(h.error);
        if (it != otherTexts.end()) {
          ++it->second;
        } else if (otherTexts.size() < kMaxDistinctTexts) {
          otherTexts.emplace(h.error, 1);
        }
      }
    }
    if (!h.disputed) {
      lastFinished = lastFinished ? std::max(*lastFinished, h.end) : h.end;
      if (h.ok) lastSuccess = lastSuccess ? std::max(*lastSuccess, h.end) : h.end;
    }
    if (!h.disputed) finder.Finished(h.begin, h.end, task, h.ok, h.stage, h.httpCode, h.error);
    span(h.begin, h.end);
    if (sink) {
      Probe p;
      p.run = static_cast<int>(runs.size());
      p.id = h.id;
      p.task = task;
      p.begin = h.begin;
      p.end = h.end;
      p.took = h.took;
      p.ok = h.ok && !h.disputed;
      p.disputed = h.disputed;
      p.stage = h.disputed ? Stage::None : h.stage;
      p.httpCode = h.disputed ? 0 : h.httpCode;
      p.error = h.disputed ? std::string_view() : std::string_view(h.error);
      sink(p);
    }
  }

  void addDns(Millis t, std::string host, std::string path, bool ok, std::string detail) {
    if (!inWindow(t)) return;
    auto key = std::make_tuple(std::move(host), std::move(path), ok, std::move(detail));
    auto it = dns.find(key);
    if (it == dns.end()) {
      if (dns.size() >= kMaxDistinctTexts) {
        ++dnsDropped;
        return;
      }
      DnsEntry e{std::get<0>(key), std::get<1>(key), ok, std::get<3>(key), 0, t, t};
      it = dns.emplace(std::move(key), std::move(e)).first;
    }
    ++it->second.count;
    it->second.last = t;
  }

  void resolve(const Record& r) {
    // "resolve <host> success by <path>: <list>" or "resolve <host> failed by <path>: <error>".
    std::string_view m = r.message.substr(std::string_view("resolve ").size());
    for (bool ok : {true, false}) {
      std::string_view word = ok ? " success by " : " failed by ";
      size_t at = m.find(word);
      if (at == std::string_view::npos) continue;
      std::string_view rest = m.substr(at + word.size());
      size_t colon = rest.find(": ");
      if (colon == std::string_view::npos) return;
      addDns(r.time, kept(m.substr(0, at)), kept(rest.substr(0, colon)), ok,
             kept(rest.substr(colon + 2)));
      return;
    }
  }
};

Analyzer::Analyzer(Options options, std::function<void(const Probe&)> probeSink)
    : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->sink = std::move(probeSink);
  if (options.bucket.Nanoseconds() > 0) {
    s_->width = std::max<Millis>(1, options.bucket.Nanoseconds() / 1'000'000);
  } else {
    s_->width = kLadder[0];
  }
}

Analyzer::~Analyzer() = default;

void Analyzer::Add(const Record& r) {
  State& s = *s_;
  switch (r.kind) {
    case Kind::Start: {
      s.endRun();
      RunInfo ri;
      ri.start = r.time;
      ri.startSeen = true;
      s.runs.push_back(std::move(ri));
      return;
    }
    case Kind::WillMake: {
      // "will make <method> request to <url> in <itv>"
      RunInfo& ri = s.run(r.time);
      std::string_view m = r.message;
      ri.method = kept(between(m, "will make ", " request to "));
      std::string_view after = between(m, " request to ", "");
      size_t in = after.rfind(" in ");
      if (in != std::string_view::npos) {
        ri.url = kept(after.substr(0, in));
        ri.interval = kept(after.substr(in + 4));
      }
      return;
    }
    case Kind::TaskStart: {
      std::string_view letter = between(r.message, "task ", " will request api with ");
      std::string_view dial = between(r.message, " will request api with ", " dial timeout");
      RunInfo& ri = s.run(r.time);
      if (!letter.empty() && ri.tasks.size() < kMaxTasks) {
        ri.tasks.emplace_back(kept(letter), kept(dial));
      }
      return;
    }
    case Kind::Begin:
    case Kind::Success:
    case Kind::HttpCode:
    case Kind::InitFailed:
    case Kind::SendFailed:
    case Kind::ReceiveFailed: {
      const ProbeFields& pf = r.probe;
      if (pf.id.empty()) return;
      TaskState* task = pf.id.size() > kMaxId ? nullptr : s.task(taskOf(pf.id));
      if (task == nullptr) {
        ++s.skippedRecords;
        return;
      }
      if (r.kind == Kind::Begin) {
        s.begin(r, pf, task);
      } else {
        s.outcome(r, pf, task);
      }
      return;
    }
    case Kind::Resolve:
      s.resolve(r);
      return;
    case Kind::Direct:
      s.addDns(r.time, kept(between(r.message, "access ", " directly")), "direct", true, "");
      return;
    case Kind::CacheLoad:
    case Kind::Other:
      return;
  }
}

Report Analyzer::Finish(const RecordReader& reader, std::vector<std::string> files,
                        std::vector<std::string> warnings) {
  State& s = *s_;
  s.endRun();
  Report r;
  r.files = std::move(files);
  r.warnings = std::move(warnings);
  r.skippedLines = reader.SkippedLines();
  r.records = reader.Records();
  r.skippedRecords = s.skippedRecords;
  r.unmatched = s.unmatched;
  r.first = s.first;
  r.last = s.last;
  r.lastFinished = s.lastFinished;
  r.lastSuccess = s.lastSuccess;
  r.runs = s.runs;
  for (auto& [task, state] : s.taskStates) {
    const Counts& c = state.counts;
    if (c.ok + c.failed + c.unfinished + c.disputed > 0) r.tasks[task] = c;
  }
  r.total = s.total;
  r.latencyCount = s.latency.Count();
  r.p50 = s.latency.Quantile(0.50);
  r.p90 = s.latency.Quantile(0.90);
  r.p99 = s.latency.Quantile(0.99);
  r.max = s.latency.Max();
  r.outages = s.finder.Outages();
  r.degraded = s.finder.Degraded();

  std::vector<std::pair<std::string, int64_t>> others(s.otherTexts.begin(), s.otherTexts.end());
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (others.size() > 3) others.resize(3);
  for (const auto& [key, count] : s.stages) {
    StageCount sc{key.first, key.second, count, {}};
    if (key.first == Stage::Other) sc.examples = others;
    r.stages.push_back(std::move(sc));
  }
  std::stable_sort(r.stages.begin(), r.stages.end(),
                   [](const StageCount& a, const StageCount& b) { return a.count > b.count; });

  for (auto& [key, e] : s.dns) r.dns.push_back(e);
  std::stable_sort(r.dns.begin(), r.dns.end(),
                   [](const DnsEntry& a, const DnsEntry& b) { return a.first < b.first; });
  if (s.dnsDropped > 0) {
    r.warnings.push_back(fmt::format(
        "{} name resolution records with yet other texts were counted out of the DNS table",
        s.dnsDropped));
  }
  for (auto& [h, c] : s.hours) r.hours.push_back(Period{h * kHour, c});
  for (auto& [d, c] : s.days) r.days.push_back(Period{d * kDay, c});

  // The time line: the smallest width of the ladder (at least the one accumulated) that
  // shows the span in at most kMaxCells cells, or the width asked for; either doubled while
  // the cells from the first to the last would be more than kMaxFixedBuckets.
  Millis width = s.width;
  if (s.options.bucket.Nanoseconds() <= 0 && s.first && s.last) {
    Millis spanMs = *s.last - *s.first;
    for (Millis w : kLadder) {
      if (w < width) continue;
      width = w;
      if (spanMs / w < static_cast<Millis>(kMaxCells)) break;
    }
    while (spanMs / width >= static_cast<Millis>(kMaxCells)) width *= 2;
  }
  if (!s.buckets.empty()) {
    const Millis from = s.buckets.begin()->first * s.width;
    const Millis to = s.buckets.rbegin()->first * s.width;
    while (floorDiv(to, width) - floorDiv(from, width) >= static_cast<Millis>(kMaxFixedBuckets)) {
      width *= 2;
      if (s.options.bucket.Nanoseconds() > 0) s.widened = true;
    }
  }
  if (s.widened) {
    r.warnings.push_back(fmt::format("the time line's bucket was widened to {} to bound memory",
                                     FormatMillis(width)));
  }
  r.bucket = ToDuration(width);
  std::map<Millis, Acc> cells;
  for (auto& [key, acc] : s.buckets) cells[floorDiv(key * s.width, width)].Merge(acc);
  if (!cells.empty()) {
    for (Millis k = cells.begin()->first; k <= cells.rbegin()->first; ++k) {
      Cell c;
      c.start = k * width;
      auto it = cells.find(k);
      if (it != cells.end()) {
        c.counts = it->second.counts;
        c.byStage = it->second.byStage;
        if (it->second.latency.Count() > 0) {
          c.p50 = it->second.latency.Quantile(0.5);
          c.p90 = it->second.latency.Quantile(0.9);
        }
      }
      r.cells.push_back(c);
    }
  }
  return r;
}

}  // namespace report
