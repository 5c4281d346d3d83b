#include "tools/report/analysis/matcher.h"

#include <algorithm>
#include <optional>

#include "tools/probe/messages.h"

namespace report {

using platform::Duration;

namespace {

// Finished probes held for a second outcome; past this the oldest is handed on anyway (a task
// that stopped beginning new probes must not hold the others back for ever).
constexpr size_t kMaxHeld = 2 * ProbeMatcher::kMaxTasks;
// Far more probes in flight than tasks: their outcomes are lost, not coming.
constexpr size_t kMaxInFlight = 64;

std::string_view between(std::string_view s, std::string_view from, std::string_view to) {
  size_t a = s.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  size_t b = to.empty() ? s.size() : s.find(to, a);
  if (b == std::string_view::npos) return {};
  return s.substr(a, b - a);
}

namespace pm = probe::messages;

// "will make <method> request to <url> in <itv>" and "task <c> will request api with <d> dial
// timeout": the texts around the values. The URL is kept as written, scheme included.
constexpr std::string_view kWillMake = pm::FormatLead(pm::kWillMake);
constexpr std::string_view kRequestTo =
    pm::FormatBetween(pm::kWillMake, 1).substr(0, pm::FormatBetween(pm::kWillMake, 1).find("https://"));
constexpr std::string_view kIn = pm::FormatBetween(pm::kWillMake, 3);
constexpr std::string_view kTask = pm::FormatLead(pm::kTaskStart);
constexpr std::string_view kWillRequest = pm::FormatBetween(pm::kTaskStart, 1);
constexpr std::string_view kDialTimeout = pm::FormatBetween(pm::kTaskStart, 2);
static_assert(kRequestTo == " request to " && kIn == " in ");

// Whether the four bytes at p are digits: a byte below '0' borrows, and one above '9' carries
// into its top bit once 0x46 is added. The lowest byte that is not a digit is always flagged
// (only such a byte borrows or carries into the next).
inline bool fourDigits(const char* p) {
  constexpr uint32_t kOnes = 0x01010101;
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (((v - kOnes * '0') | (v + kOnes * 0x46)) & (kOnes * 0x80)) == 0;
}

// The task of a probe id: the id without its trailing digits ("A" of "A17"). Inlined where
// every probe record reads it, though TaskOfId calls it too.
[[gnu::always_inline]] inline std::string_view taskOf(std::string_view id) {
  const char* const b = id.data();
  const size_t n = id.size();
  // The usual ids, a letter and four to eight digits: the digits tested four at a time (two
  // words that overlap where there are fewer than eight).
  if (n >= 5 && n <= 9 && static_cast<unsigned char>(b[0]) - unsigned{'0'} > 9 &&
      fourDigits(b + 1) && fourDigits(b + n - 4)) {
    return std::string_view(b, 1);
  }
  const char* e = b + n;
  while (e != b && static_cast<unsigned char>(e[-1]) - unsigned{'0'} < 10) --e;
  return std::string_view(b, static_cast<size_t>(e - b));
}

// Ids of one task differ mostly in their last digit, and of two tasks in their first letter:
// those are compared first.
bool sameId(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  if (a[n - 1] != b[n - 1] || a[0] != b[0]) return false;
  // The rest of an id is a few bytes: compared here rather than by a call.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view TaskOfId(std::string_view id) { return taskOf(id); }

// --- RunLog ---------------------------------------------------------------------------------

RunInfo& RunLog::first(Millis t) {
  RunInfo r;
  r.start = t;
  runs_.push_back(r);
  return runs_.back();
}

void RunLog::Start(Millis t) {
  RunInfo r;
  r.start = t;
  r.startSeen = true;
  runs_.push_back(std::move(r));
}

void RunLog::Describe(const Record& r) {
  RunInfo& ri = Current(r.time);
  std::string_view m = r.message;
  if (r.kind == Kind::WillMake) {
    ri.method = Kept(between(m, kWillMake, kRequestTo));
    std::string_view after = between(m, kRequestTo, "");
    size_t in = after.rfind(kIn);
    if (in != std::string_view::npos) {
      ri.url = Kept(after.substr(0, in));
      ri.interval = Kept(after.substr(in + kIn.size()));
    }
  } else if (r.kind == Kind::TaskStart) {
    std::string_view letter = between(m, kTask, kWillRequest);
    std::string_view dial = between(m, kWillRequest, kDialTimeout);
    if (!letter.empty() && ri.tasks.size() < ProbeMatcher::kMaxTasks) {
      ri.tasks.emplace_back(Kept(letter), Kept(dial));
    }
  }
}

std::string TaskKey(const RunInfo& run, std::string_view letter) {
  for (const auto& [l, dial] : run.tasks) {
    if (l == letter && !dial.empty()) return dial;
  }
  return std::string(letter);
}

// --- ProbeMatcher ---------------------------------------------------------------------------

ProbeMatcher::ProbeMatcher(const Options& options, RunLog& runs, ProbeCounts& counts)
    : options_(options), runs_(runs), counts_(counts), held_(kHeldSlots) {
  static_assert(kHeldSlots > kMaxHeld && (kHeldSlots & (kHeldSlots - 1)) == 0);
}

bool ProbeMatcher::inWindow(Millis t) const {
  return (!options_.since || t >= *options_.since) && (!options_.until || t <= *options_.until);
}

ProbeMatcher::Task* ProbeMatcher::task(std::string_view name) {
  Task** letter = name.size() == 1 ? &byLetter_[static_cast<unsigned char>(name[0])] : nullptr;
  if (letter != nullptr && *letter != nullptr) return *letter;
  auto it = tasks_.find(name);
  if (it == tasks_.end()) {
    if (tasks_.size() >= kMaxTasks) return nullptr;
    it = tasks_.emplace(std::string(name), Task{tasks_.size(), -1, {}}).first;
    it->second.name = it->first;
  }
  // Elements of an unordered_map stay where they are when it grows.
  if (letter != nullptr) *letter = &it->second;
  return &it->second;
}

ProbeMatcher::Task& ProbeMatcher::lookUpKey(Task& t) {
  std::string key = TaskKey(runs_.Current(0), t.name);
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) {
    // Keys past the tasks' own cap (a hostile log naming ever new limits) share the last place.
    if (keys_.size() >= 2 * kMaxTasks) {
      it = keys_.end() - 1;
    } else {
      keys_.push_back(std::move(key));
      it = keys_.end() - 1;
    }
  }
  t.keyRun = runNumber_;
  t.key = *it;
  t.keyIndex = static_cast<size_t>(it - keys_.begin());
  return t;
}

void ProbeMatcher::Add(const Record& r) {
  const ProbeFields& pf = r.probe;
  if (pf.id.empty()) return;
  Task* t = pf.id.size() > kMaxId ? nullptr : task(taskOf(pf.id));
  if (t == nullptr) {
    ++skippedRecords_;
    return;
  }
  if (r.kind == Kind::Begin) {
    begin(r, t);
  } else {
    outcome(r, t);
  }
}

ProbeMatcher::Held* ProbeMatcher::held(std::string_view id) {
  for (size_t i = 0; i < heldSize_; ++i) {
    Held& h = heldAt(i);
    if (sameId(h.id.view(), id)) return &h;
  }
  return nullptr;
}

void ProbeMatcher::begin(const Record& r, Task* t) {
  const std::string_view id = r.probe.id;
  t->begunInRun = runNumber_;
  if (Held* h = held(id)) {
    // A probe that already has its outcome cannot begin again.
    h->disputed = true;
    return;
  }
  for (size_t i = 0; i < heldSize_; ++i) {
    Held& h = heldAt(i);
    if (h.task == t) h.closed = true;
  }
  drainHeld();
  for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
    // The same id again in one run: the earlier probe never ended.
    if (sameId(it->id.view(), id)) {
      unfinished(*it);
      inFlight_.erase(it);
      break;
    }
  }
  if (inFlight_.size() >= kMaxInFlight) {
    unfinished(inFlight_.front());
    inFlight_.erase(inFlight_.begin());
  }
  InFlight& f = inFlight_.emplace_back();
  f.id.assign(id);
  f.task = t;
  f.begin = r.time;
  f.outside = !inWindow(r.time);
}

void ProbeMatcher::outcome(const Record& r, Task* t) {
  const ProbeFields& pf = r.probe;
  if (Held* h = held(pf.id)) {
    h->disputed = true;
    return;
  }
  Millis begin = 0;
  bool found = false;
  for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
    if (sameId(it->id.view(), pf.id)) {
      if (it->outside) {
        inFlight_.erase(it);
        return;
      }
      begin = it->begin;
      inFlight_.erase(it);
      found = true;
      break;
    }
  }
  if (!found) {
    // Without its begin, it began `took` before its outcome.
    begin = r.time - (pf.tookValue ? pf.tookValue->Nanoseconds() / 1'000'000 : 0);
    // Only a request that ran when the log began may lack its begin: in a run whose start is
    // not in the log, before its task's first begin.
    bool beganBeforeTheLog = !runs_.Current(begin).startSeen && t->begunInRun != runNumber_;
    if (!beganBeforeTheLog) {
      ++unmatched_;
      return;
    }
    if (!inWindow(begin)) return;
  }

  Outcome o = ClassifyOutcome(r.kind, r.message);
  Held& h = heldAt(heldSize_++);
  h.id.assign(pf.id);
  h.disputed = false;
  h.closed = false;
  h.task = t;
  h.begin = begin;
  h.end = r.time;
  // The took the reader read, or the time between the begin and the outcome.
  h.took = pf.tookValue ? *pf.tookValue : ToDuration(r.time - begin);
  h.ok = o.ok;
  h.stage = o.stage;
  h.httpCode = o.httpCode;
  if (o.error.empty()) {
    h.error.clear();
  } else {
    h.error.assign(o.error.substr(0, kMaxKeptText));
  }
  // "id=<id>,took=<took>" is all the fields hold without the probe's detail: anything longer
  // holds more keys.
  if (r.fields.size() > pf.id.size() + pf.took.size() + 9) [[unlikely]] {
    h.detail.assign(r.fields);
  } else {
    h.detail.clear();
  }
  // The held probes at the front are never closed here (a begin hands those on as it closes
  // them): only one past the most held is.
  if (heldSize_ > kMaxHeld) drainHeld();
}

// Hands on the held probes whose window for a second outcome has closed, oldest first.
void ProbeMatcher::drainHeld() {
  while (heldSize_ > 0 && (heldAt(0).closed || heldSize_ > kMaxHeld)) settleFront();
}

void ProbeMatcher::settleFront() {
  // Handed on in place, and dropped after: nothing the counts do touches the held probes.
  const Held& h = heldAt(0);
  RunInfo& ri = runs_.Current(h.begin);
  const Task& t = keyed(*h.task);
  ++ri.probes;
  if (h.disputed) ++ri.disputed;
  // Made whole at once, not filled in after a default.
  const Probe p{
      .run = runs_.Number(),
      .id = h.id.view(),
      .task = h.task->name,  // taskOf(h.id), found once
      .key = t.key,
      .begin = h.begin,
      .end = h.end,
      .took = h.took,
      .ok = h.ok && !h.disputed,
      .disputed = h.disputed,
      .stage = h.disputed ? Stage::None : h.stage,
      .httpCode = h.disputed ? 0 : h.httpCode,
      .error = h.disputed ? std::string_view() : std::string_view(h.error),
      .detail = h.detail,
  };
  counts_.Settled(p, t.keyIndex);
  heldFront_ = (heldFront_ + 1) & (kHeldSlots - 1);
  --heldSize_;
}

void ProbeMatcher::unfinished(const InFlight& f) {
  if (f.outside) return;
  RunInfo& ri = runs_.Current(f.begin);
  ++ri.probes;
  ++ri.unfinished;
  Probe p;
  p.run = runs_.Number();
  p.id = f.id.view();
  p.task = f.task->name;
  const Task& t = keyed(*f.task);
  p.key = t.key;
  p.begin = f.begin;
  counts_.Settled(p, t.keyIndex);
}

void ProbeMatcher::EndRun() {
  while (heldSize_ > 0) settleFront();
  for (const InFlight& f : inFlight_) unfinished(f);
  inFlight_.clear();
  ++runNumber_;
}

}  // namespace report
