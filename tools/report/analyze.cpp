// The analysis: pairs "begin request" with its outcome within each run of the process and
// accumulates everything the report shows, in one pass.

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "tools/report/report.h"

namespace report {

using platform::Duration;

namespace {

// Records go one at a time, in log order, to Add, which sorts them by kind and keeps begun probes
// waiting until their outcome comes. An outcome, or the loss of one, is counted at once by run,
// task, total and time-line bucket. A start record and Finish close the current run, and what
// still waits then becomes unfinished. Probes aren't stored: buckets widen and the kept texts are
// capped as the log grows. Finish turns the tables into sorted lists and merges the buckets into
// the cells shown.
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

// Rounds down for times before zero too, where plain division rounds towards zero and would put
// both sides of zero into one bucket: floorDiv(-1, 1000) is -((1 + 999) / 1000) = -1, while -1 /
// 1000 is 0. b must be positive.
Millis floorDiv(Millis a, Millis b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The part of s after the first `from` up to the next `to`, or to the end when `to` is empty. A
// missing mark gives an empty view, the same as an empty part does. The result points into s.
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
    for (int i = 0; i < kStages; ++i) byStage[i] += o.byStage[i];
    latency.Merge(o.latency);
  }
};

struct InFlight {
  std::string id;
  Millis begin = 0;
  bool outside = false;  // began outside --since/--until
};

}  // namespace

std::optional<double> Counts::Availability() const {
  // Without a finished probe there is no ratio, so the result is empty rather than 0; 3 ok of 4
  // finished give 75.0.
  if (Finished() == 0) return std::nullopt;
  return 100.0 * static_cast<double>(ok) / static_cast<double>(Finished());
}

struct Analyzer::State {
  Options options;
  std::function<void(const Probe&)> sink;
  std::vector<RunInfo> runs;
  // Oldest begin first. An id is in it at most once, as begin() takes out an earlier one.
  std::vector<InFlight> inFlight;
  std::vector<std::pair<std::string, Counts>> taskList;
  Counts total;
  Histogram latency;
  IntervalFinder finder;
  std::map<std::pair<Stage, int>, int64_t> stages;
  std::map<std::string, int64_t, std::less<>> otherTexts;
  std::map<std::tuple<std::string, std::string, bool, std::string>, DnsEntry> dns;
  int64_t dnsDropped = 0;
  std::map<Millis, Counts> hours, days;
  // The pointers stay valid because map nodes don't move and no hour or day is ever erased.
  std::pair<Millis, Counts*> lastHour{0, nullptr}, lastDay{0, nullptr};
  Millis width = 0;
  size_t ladder = 0;
  bool widened = false;
  std::map<Millis, Acc> buckets;
  Millis lastKey = 0;
  Acc* lastAcc = nullptr;  // the bucket of lastKey: probes mostly fall into the one before
  std::optional<Millis> first, last;

  bool inWindow(Millis t) const {
    return (!options.since || t >= *options.since) && (!options.until || t <= *options.until);
  }

  // The run that records now belong to. A log that starts in the middle of a run has no start
  // record, so a run is made from the time given, without setting startSeen. The reference holds
  // only until the next run is pushed.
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
    // The new bucket is already in the map, so the 601st triggers the step (the 20001st with a
    // width asked for). Merging destroys the old nodes and changes the width, so both key and a
    // must be taken again.
    if (buckets.size() > cap) {
      coarsen();
      key = floorDiv(t, width);
      a = &buckets[key];
    }
    lastKey = key;
    lastAcc = a;
    return *a;
  }

  // Moves the buckets to the next width: one step up the ladder, or double when the width was
  // asked for or the ladder is used up. Keys are indexes, so each is turned into its start time
  // first: key 7 at 1000 ms starts at 7000 and goes to key 1 at 5000 ms.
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

  // Adds the task at first sight. The reference is good only until the next new task, since the
  // vector may move its elements.
  Counts& task(std::string_view name) {
    for (auto& [n, c] : taskList) {
      if (n == name) return c;
    }
    return taskList.emplace_back(std::string(name), Counts{}).second;
  }

  void span(Millis begin, Millis end) {
    first = first ? std::min(*first, begin) : begin;
    last = last ? std::max(*last, end) : end;
  }

  // Counts a probe that got no outcome, in the run now open. It reads f, so callers erase the
  // element only afterwards. Such a probe enters neither hours, days nor the finder, which take
  // finished ones; one begun outside the window isn't counted at all.
  void unfinished(const InFlight& f) {
    if (f.outside) return;
    std::string_view task = taskOf(f.id);
    RunInfo& r = run(f.begin);
    ++r.probes;
    ++r.unfinished;
    ++this->task(task).unfinished;
    ++total.unfinished;
    ++bucket(f.begin).counts.unfinished;
    span(f.begin, f.begin);
    if (sink) {
      Probe p;
      // Runs are numbered from 1. p.end is left unset, which is how TimeLine::Add tells an
      // unfinished probe.
      p.run = static_cast<int>(runs.size());
      p.id = f.id;
      p.task = task;
      p.begin = f.begin;
      sink(p);
    }
  }

  // Outcomes aren't matched across a restart, so what still waits is settled here. This must come
  // before a new run is pushed, or the probes would count for that one.
  void endRun() {
    for (const InFlight& f : inFlight) unfinished(f);
    inFlight.clear();
    finder.Break();
  }

  void begin(const Record& r, const ProbeFields& pf) {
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
    // A begin outside the window is kept too, marked, so that its outcome is recognised and
    // dropped. With --since 10:00:00, a begin at 09:59:59 and an outcome at 10:00:03 without took
    // would otherwise count as a probe begun at 10:00:03.
    inFlight.push_back(InFlight{std::string(pf.id), r.time, !inWindow(r.time)});
  }

  // Settles a probe by its outcome. The logged begin is preferred; without one, begin is reckoned
  // back from the end: an outcome at 10000 ms with a took of 2.5s gives 7500. A took that is
  // missing or can't be parsed is replaced by end minus begin.
  void outcome(const Record& r, const ProbeFields& pf) {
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
    // An outcome whose begin is not in the log (the log starts inside the request).
    if (!found && !inWindow(begin)) return;
    if (!haveTook) took = Duration((r.time - begin) * 1'000'000);

    Outcome o = ClassifyOutcome(r.kind, r.message);
    std::string_view task = taskOf(pf.id);
    RunInfo& ri = run(begin);
    ++ri.probes;
    Counts& tc = this->task(task);
    // A probe counts where it began, not where it ended. Another call of bucket() may merge the
    // buckets, so acc must not be kept across one.
    Acc& acc = bucket(begin);
    if (o.ok) {
      ++tc.ok;
      ++total.ok;
      ++period(hours, lastHour, floorDiv(begin, kHour)).ok;
      ++period(days, lastDay, floorDiv(begin, kDay)).ok;
      ++acc.counts.ok;
      acc.latency.Add(took);
      latency.Add(took);
    } else {
      ++tc.failed;
      ++total.failed;
      ++period(hours, lastHour, floorDiv(begin, kHour)).failed;
      ++period(days, lastDay, floorDiv(begin, kDay)).failed;
      ++acc.counts.failed;
      ++acc.byStage[static_cast<int>(o.stage)];
      ++stages[{o.stage, o.stage == Stage::HttpStatus ? o.httpCode : 0}];
      if (o.stage == Stage::Other) {
        auto it = otherTexts.find(o.error);
        if (it != otherTexts.end()) {
          ++it->second;
        } else if (otherTexts.size() < kMaxDistinctTexts) {
          // Past 512 texts a new one isn't kept as an example, but its failure is already in the
          // stage's count.
          otherTexts.emplace(std::string(o.error), 1);
        }
      }
    }
    finder.Finished(begin, r.time, task, o.ok, o.stage, o.httpCode, o.error);
    span(begin, r.time);
    if (sink) {
      Probe p;
      p.run = static_cast<int>(runs.size());
      p.id = pf.id;
      p.task = task;
      p.begin = begin;
      p.end = r.time;
      p.took = took;
      p.ok = o.ok;
      p.stage = o.stage;
      p.httpCode = o.httpCode;
      p.error = o.error;
      sink(p);
    }
  }

  // Entries are told apart by host, path, result and text together. At 512 entries a new one only
  // raises dnsDropped, while those already known go on counting.
  void addDns(Millis t, std::string host, std::string path, bool ok, std::string detail) {
    if (!inWindow(t)) return;
    auto key = std::make_tuple(std::move(host), std::move(path), ok, std::move(detail));
    auto it = dns.find(key);
    if (it == dns.end()) {
      if (dns.size() >= kMaxDistinctTexts) {
        ++dnsDropped;
        return;
      }
      // Built while key still holds its texts, as the next line moves them away. The count starts
      // at 0 because it is raised below for new and known entries alike.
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
      // The first ": " ends the path, so the text may hold more of them: "h failed by p: dial:
      // refused" gives host h, path p and text "dial: refused".
      size_t colon = rest.find(": ");
      if (colon == std::string_view::npos) return;
      addDns(r.time, std::string(m.substr(0, at)), std::string(rest.substr(0, colon)), ok,
             std::string(rest.substr(colon + 2)));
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

// Defined here, where State is complete, because the unique_ptr has to delete it.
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
      ri.method = std::string(between(m, "will make ", " request to "));
      std::string_view after = between(m, " request to ", "");
      // The last " in " is taken, so one inside the URL stays part of it: "will make GET request
      // to u in 5s" gives u and 5s.
      size_t in = after.rfind(" in ");
      if (in != std::string_view::npos) {
        ri.url = std::string(after.substr(0, in));
        ri.interval = std::string(after.substr(in + 4));
      }
      return;
    }
    case Kind::TaskStart: {
      std::string_view letter = between(r.message, "task ", " will request api with ");
      std::string_view dial = between(r.message, " will request api with ", " dial timeout");
      if (!letter.empty()) s.run(r.time).tasks.emplace_back(letter, dial);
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
      if (r.kind == Kind::Begin) {
        s.begin(r, pf);
      } else {
        s.outcome(r, pf);
      }
      return;
    }
    case Kind::Resolve:
      s.resolve(r);
      return;
    case Kind::Direct:
      s.addDns(r.time, std::string(between(r.message, "access ", " directly")), "direct", true, "");
      return;
    case Kind::CacheLoad:
    case Kind::Other:
      return;
  }
}

// Call it once, after the last Add: it closes the open run, and the totals copied below must
// include the probes that become unfinished by that.
Report Analyzer::Finish(const RecordReader& reader, std::vector<std::string> files,
                        std::vector<std::string> warnings) {
  State& s = *s_;
  s.endRun();
  Report r;
  r.files = std::move(files);
  r.warnings = std::move(warnings);
  r.skippedLines = reader.SkippedLines();
  r.records = reader.Records();
  r.first = s.first;
  r.last = s.last;
  r.runs = s.runs;
  for (auto& [task, counts] : s.taskList) r.tasks[task] = counts;
  r.total = s.total;
  r.latencyCount = s.latency.Count();
  r.p50 = s.latency.Quantile(0.50);
  r.p90 = s.latency.Quantile(0.90);
  r.p99 = s.latency.Quantile(0.99);
  r.max = s.latency.Max();
  r.outages = s.finder.Outages();
  r.degraded = s.finder.Degraded();

  std::vector<std::pair<std::string, int64_t>> others(s.otherTexts.begin(), s.otherTexts.end());
  // The map yields the texts in order and the sort is stable, so texts with equal counts keep a
  // fixed order and the three kept don't vary between runs.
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
  // shows the span in at most kMaxCells cells, or the width asked for.
  Millis width = s.width;
  if (s.options.bucket.Nanoseconds() <= 0 && s.first && s.last) {
    // A span of one hour needs 3600 cells at 1000 ms, 720 at 5000 and 240 at 15000; at 60000 it is
    // 60, below 150, so a minute is taken. Widths below the accumulated one are passed over, as
    // buckets can't be split.
    Millis spanMs = *s.last - *s.first;
    for (Millis w : kLadder) {
      if (w < width) continue;
      width = w;
      if (spanMs / w < static_cast<Millis>(kMaxCells)) break;
    }
  }
  if (s.widened) {
    r.warnings.push_back(fmt::format("the time line's bucket was widened to {} to bound memory",
                                     Duration(width * 1'000'000)));
  }
  r.bucket = Duration(width * 1'000'000);
  std::map<Millis, Acc> cells;
  // A bucket goes by its start time into one cell and fits whole, because the width shown is a
  // multiple of the accumulated one.
  for (auto& [key, acc] : s.buckets) cells[floorDiv(key * s.width, width)].Merge(acc);
  if (!cells.empty()) {
    // Steps through the keys between first and last, present or not, so a time without probes
    // shows as an empty cell rather than a jump.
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
