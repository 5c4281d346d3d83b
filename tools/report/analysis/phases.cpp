// The detail's collection: each settled probe's hops read from its fields, and the certificate
// records, counted as they come.

#include "tools/report/analysis/phases.h"

#include <algorithm>
#include <charconv>

#include "tools/report/analysis/matcher.h"

namespace report {

namespace {

constexpr std::string_view kPhaseKeys[kPhases] = {"dns",  "connect", "proxy", "tls",
                                                  "send", "wait",    "read"};
constexpr std::string_view kPhaseNames[kPhases] = {
    "name resolution", "TCP connect",        "proxy tunnel",     "TLS handshake",
    "request written", "wait for the reply", "reading the reply"};
// Distinct addresses (with their proxy targets) kept apart; the hops of later ones are counted.
constexpr size_t kMaxAddresses = 256;
constexpr size_t kMaxCertificates = 256;

int phaseOf(std::string_view key) {
  int i = -1;
  switch (key.size() < 3 ? '\0' : key[0]) {
    case 'd':
      i = 0;
      break;
    case 'c':
      i = 1;
      break;
    case 'p':
      i = 2;
      break;
    case 't':
      i = 3;
      break;
    case 's':
      i = 4;
      break;
    case 'w':
      i = 5;
      break;
    case 'r':
      i = 6;
      break;
    default:
      return -1;
  }
  return kPhaseKeys[i] == key ? i : -1;
}

// The phases the probe writes, "<n>[.<f>]" and "ms", "µs" or "s" with at most nine digits each
// side of the point, read here exactly; any other text as platform::ParseDuration reads it. -1
// for what is not a duration, or is negative.
int64_t nanosOf(std::string_view v) {
  int64_t unit = 0;
  size_t digits = v.size();
  if (v.ends_with("ms")) {
    unit = 1'000'000;
    digits -= 2;
  } else if (v.ends_with("\u00b5s")) {
    unit = 1'000;
    digits -= 3;
  } else if (v.ends_with("s")) {
    unit = 1'000'000'000;
    digits -= 1;
  }
  int64_t whole = 0, fraction = 0, scale = 1;
  size_t i = 0, w = 0, f = 0;
  for (; i < digits && v[i] >= '0' && v[i] <= '9' && w < 9; ++i, ++w)
    whole = whole * 10 + (v[i] - '0');
  if (i < digits && v[i] == '.') {
    for (++i; i < digits && v[i] >= '0' && v[i] <= '9' && f < 9; ++i, ++f) {
      fraction = fraction * 10 + (v[i] - '0');
      scale *= 10;
    }
  }
  if (unit > 0 && w > 0 && i == digits && (f > 0 || v[w] != '.') && unit % scale == 0) {
    return whole * unit + fraction * unit / scale;
  }
  auto d = platform::ParseDuration(v);
  return d.ok() && d->Nanoseconds() >= 0 ? d->Nanoseconds() : -1;
}

// A value of the certificate record: %q (quoted, escapes kept as written) or up to the next
// space. Moves `rest` past it and the space after it.
std::string_view valueOf(std::string_view& rest) {
  std::string_view v;
  if (!rest.empty() && rest[0] == '"') {
    size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    v = rest.substr(1, std::min(i, rest.size()) - 1);
    rest.remove_prefix(std::min(i + 1, rest.size()));
  } else {
    size_t sp = rest.find(' ');
    v = rest.substr(0, sp);
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp);
  }
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  return v;
}

// "2027-01-04T12:00:00Z" as UTC milliseconds.
std::optional<Millis> utcOf(std::string_view v) {
  if (v.size() != 20 || v.back() != 'Z' || v[10] != 'T') return std::nullopt;
  auto t = ParseTimeArg(v.substr(0, 19));
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

std::string_view PhaseKey(Phase p) { return kPhaseKeys[static_cast<int>(p)]; }
std::string_view PhaseName(Phase p) { return kPhaseNames[static_cast<int>(p)]; }

std::vector<Hop> ParseHops(std::string_view fields) {
  std::vector<Hop> hops;
  ParseHops(fields, hops);
  return hops;
}

void ParseHops(std::string_view fields, std::vector<Hop>& hops) {
  hops.clear();
  while (!fields.empty()) {
    const size_t comma = fields.find(',');
    std::string_view pair = fields.substr(0, comma);
    fields.remove_prefix(comma == std::string_view::npos ? fields.size() : comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    size_t hop = 0;
    if (key.size() > 2 && key[0] == 'h' && key[1] >= '0' && key[1] <= '9') {
      const size_t dot = key.find('.');
      if (dot == std::string_view::npos) continue;
      auto [end, ec] = std::from_chars(key.data() + 1, key.data() + dot, hop);
      if (ec != std::errc() || end != key.data() + dot || hop == 0) continue;
      key.remove_prefix(dot + 1);
    }
    if (key == "id" || key == "took" || key.empty()) continue;
    if (hop >= kMaxHops) continue;
    if (hops.size() <= hop) hops.resize(hop + 1);
    Hop& h = hops[hop];
    // The phases first: most keys are one (their first letters tell them from the others but
    // the "read"/"reused" and "tls"/"tlsver" pairs).
    if (int ph = phaseOf(key); ph >= 0) {
      h.ns[static_cast<size_t>(ph)] = nanosOf(value);
    } else if (key == "addr") {
      h.addr = value;
    } else if (key == "target") {
      h.target = value;
    } else if (key == "tlsver") {
      h.tlsver = value;
    } else if (key == "reused") {
      h.reused = value == "1";
    } else if (key == "fail") {
      h.fail = phaseOf(value);
    }
  }
  // A hop that the fields name nothing of (a gap in the indices) is not a hop.
  std::erase_if(hops, [](const Hop& h) {
    return h.addr.empty() && h.fail < 0 &&
           std::all_of(h.ns.begin(), h.ns.end(), [](int64_t v) { return v < 0; });
  });
}

uint32_t DetailCounts::taskIndex(std::string_view key) {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i] == key) return static_cast<uint32_t>(i);
  }
  tasks_.emplace_back(key);
  return static_cast<uint32_t>(tasks_.size() - 1);
}

void DetailCounts::address(const Hop& h, Millis t, bool last, bool failed) {
  if (h.addr.empty()) return;
  // Within a run every probe dials the same address: the one before is looked at first.
  if (lastAddress_ != nullptr && lastAddress_->addr == h.addr.substr(0, kMaxKeptText) &&
      lastAddress_->target == h.target.substr(0, kMaxKeptText)) {
    count(*lastAddress_, t, last, failed);
    return;
  }
  std::string key = Kept(h.addr) + " " + Kept(h.target);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) {
    if (addresses_.size() >= kMaxAddresses) {
      ++addressesDropped_;
      return;
    }
    AddressUse a;
    a.addr = Kept(h.addr);
    a.target = Kept(h.target);
    a.first = t;
    it = addresses_.emplace(std::move(key), a).first;
  }
  lastAddress_ = &it->second;  // map elements stay where they are
  count(it->second, t, last, failed);
}

void DetailCounts::count(AddressUse& a, Millis t, bool last, bool failed) {
  ++a.hops;
  a.first = std::min(a.first, t);
  a.last = std::max(a.last, t);
  if (last) {
    ++a.probes;
    if (failed) ++a.failed;
  }
}

void DetailCounts::add(const Probe& p) {
  if (!p.end || p.disputed) return;
  std::vector<Hop>& hops = hops_;
  ParseHops(p.detail, hops);
  if (hops.empty()) return;
  ++probes_;
  for (size_t i = 0; i < hops.size(); ++i) {
    address(hops[i], p.begin, i + 1 == hops.size(), !p.ok);
  }
  if (p.ok) {
    Sample s;
    s.begin = p.begin;
    s.task = taskIndex(p.key);
    s.ns.fill(-1);
    for (const Hop& h : hops) {
      for (int i = 0; i < kPhases; ++i) {
        if (h.ns[i] >= 0) s.ns[i] = std::max<int64_t>(s.ns[i], 0) + h.ns[i];
      }
    }
    samples_.push_back(s);
    return;
  }
  Failure f;
  f.end = *p.end;
  for (const Hop& h : hops) {
    if (h.fail < 0) continue;
    f.phase = h.fail;
    f.ran = std::max<int64_t>(h.ns[static_cast<size_t>(h.fail)], 0);
  }
  failures_.push_back(f);
}

void DetailCounts::Certificate(const Record& r) {
  if ((options_.since && r.time < *options_.since) ||
      (options_.until && r.time > *options_.until)) {
    return;
  }
  // The message, then "  |  id=<id>".
  std::string_view m = r.message, id;
  if (size_t bar = m.rfind("  |  "); bar != std::string_view::npos) {
    std::string_view f = m.substr(bar + 5);
    m = m.substr(0, bar);
    for (size_t at = 0; at < f.size();) {
      size_t comma = std::min(f.find(',', at), f.size());
      std::string_view pair = f.substr(at, comma - at);
      if (pair.starts_with("id=")) id = pair.substr(3);
      at = comma + 1;
    }
  }
  constexpr std::string_view kLead = "tls certificate ";
  if (!m.starts_with(kLead)) return;
  std::string_view rest = m.substr(kLead.size());
  CertificateSeen c;
  std::optional<Millis> notBefore, notAfter, chain;
  while (!rest.empty()) {
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view key = rest.substr(0, eq);
    rest.remove_prefix(eq + 1);
    std::string_view v = valueOf(rest);
    if (key == "subject") {
      c.subject = Kept(v);
    } else if (key == "issuer") {
      c.issuer = Kept(v);
    } else if (key == "serial") {
      c.serial = Kept(v);
    } else if (key == "notbefore") {
      notBefore = utcOf(v);
    } else if (key == "notafter") {
      notAfter = utcOf(v);
    } else if (key == "sha256") {
      c.sha256 = Kept(v);
    } else if (key == "chainexpiry") {
      chain = utcOf(v);
    } else if (key == "chainexpirysubject") {
      c.chainExpirySubject = Kept(v);
    } else if (key == "chainexpirydepth") {
      std::from_chars(v.data(), v.data() + v.size(), c.chainExpiryDepth);
    }
  }
  if (c.sha256.empty() || !notAfter) return;
  c.notBefore = notBefore.value_or(0);
  c.notAfter = *notAfter;
  c.chainExpiry = chain.value_or(*notAfter);
  if (!chain) c.chainExpirySubject = c.subject;
  lastRecord_ = anyRecord_ ? std::max(lastRecord_, r.time) : r.time;
  anyRecord_ = true;
  auto it = certificates_.find(c.sha256);
  if (it == certificates_.end()) {
    if (certificates_.size() >= kMaxCertificates) return;
    c.first = r.time;
    certificateOrder_.push_back(c.sha256);
    it = certificates_.emplace(c.sha256, std::move(c)).first;
  }
  CertificateSeen& seen = it->second;
  ++seen.records;
  seen.first = std::min(seen.first, r.time);
  seen.last = std::max(seen.last, r.time);
  if (!id.empty()) {
    // The letter: which certificate a task saw last is a matter of one run.
    std::string task(TaskOfId(id));
    if (seen.tasks.find(task) == std::string::npos) {
      seen.tasks += seen.tasks.empty() || task.size() == 1 ? task : "," + task;
    }
    // As many tasks as the matcher keeps apart: a hostile log's ids cannot grow the map.
    if (lastOfTask_.size() < ProbeMatcher::kMaxTasks || lastOfTask_.contains(task)) {
      lastOfTask_[task] = seen.sha256;
    }
  }
}

}  // namespace report
