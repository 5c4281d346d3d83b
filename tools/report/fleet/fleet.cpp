// The fleet report: several machines' log folders read one after the other, each into its own
// report, then their outages laid on one UTC time axis to tell the outages that machines share
// (the API, or the network they have in common) from those of one machine alone.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "tools/report/fleet/fleet.h"

namespace report {

bool Fleet::Incomplete() const {
  for (const Machine& m : machines) {
    if (m.report.Incomplete()) return true;
  }
  return false;
}

std::string FormatUtc(Millis t) { return FormatStamp(t) + "Z"; }

platform::Result<Machine> ParseMachineArg(std::string_view arg) {
  Machine m;
  size_t eq = arg.rfind('=');
  std::string_view dir = arg.substr(0, eq);
  if (eq != std::string_view::npos) {
    std::string_view zone = arg.substr(eq + 1);
    auto bad = [&] {
      return platform::Error::Format(
          "invalid zone \"{}\" for {}: want a UTC offset such as +08:00, -05:30 or Z", zone, dir);
    };
    if (zone == "Z" || zone == "z") {
      m.utcOffsetSeconds = 0;
    } else {
      if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return bad();
      std::string digits;
      for (size_t i = 1; i < zone.size(); ++i) {
        char c = zone[i];
        if (c == ':' && i == 3) continue;
        if (c < '0' || c > '9') return bad();
        digits += c;
      }
      if (digits.size() != 2 && digits.size() != 4) return bad();
      int hours = std::stoi(digits.substr(0, 2));
      int minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
      if (hours > 18 || minutes > 59 || (hours == 18 && minutes > 0)) return bad();
      m.utcOffsetSeconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
  }
  if (dir.empty()) return platform::Error::Format("invalid machine \"{}\": no folder", arg);
  m.dir = std::string(dir);
  std::string clean = platform::fs::Clean(m.dir);
  m.name = platform::fs::Base(clean);
  if (m.name == "." || m.name == "/" || m.name == "..") m.name = clean;
  return m;
}

namespace {

// Each machine's outages on the UTC axis, with the fleet's span (first, last) set from the
// machines' probes.
std::vector<MachineOutage> outagesInUtc(Fleet& fleet) {
  std::vector<MachineOutage> all;
  fleet.first.reset();
  fleet.last.reset();
  for (size_t i = 0; i < fleet.machines.size(); ++i) {
    const Machine& m = fleet.machines[i];
    const Millis shift = m.utcOffsetSeconds * 1000;
    if (m.report.first) {
      Millis a = *m.report.first - shift, b = *m.report.last - shift;
      fleet.first = fleet.first ? std::min(*fleet.first, a) : a;
      fleet.last = fleet.last ? std::max(*fleet.last, b) : b;
    }
    for (const Interval& iv : m.report.outages) {
      MachineOutage o{i, iv.start - shift, iv.end - shift, iv.cause, iv.causeCode, iv.causes};
      for (CauseCount& c : o.causes) {
        c.first -= shift;
        c.last -= shift;
      }
      all.push_back(std::move(o));
    }
  }
  return all;
}

// Sweeps the starts and ends in time order (a start before an end at the same instant, so
// outages that touch overlap) counting the machines in an outage; a shared interval runs
// while two or more are.
class SharedSweep {
 public:
  SharedSweep(const std::vector<MachineOutage>& all, size_t machines)
      : all_(all), active_(machines, 0), shared_(all.size(), false) {}

  // The shared intervals, in time order, into `out`; then which outages took part in one.
  const std::vector<bool>& Run(std::vector<SharedOutage>& out) {
    for (const Event& e : events()) {
      if (e.delta > 0) {
        start(e);
      } else {
        end(e, out);
      }
    }
    return shared_;
  }

 private:
  struct Event {
    Millis t;
    int delta;  // +1 start, -1 end
    size_t outage;
  };

  std::vector<Event> events() const {
    std::vector<Event> events;
    for (size_t k = 0; k < all_.size(); ++k) {
      events.push_back({all_[k].start, +1, k});
      events.push_back({all_[k].end, -1, k});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      return std::tie(a.t, b.delta) < std::tie(b.t, a.delta);
    });
    return events;
  }

  void start(const Event& e) {
    if (active_[all_[e.outage].machine]++ == 0) ++machinesDown_;
    open_.insert(e.outage);
    if (machinesDown_ < 2) return;
    if (!current_) {
      current_ = SharedOutage{e.t, e.t, {}, {}};
      involved_.clear();
      involvedOutages_.clear();
    }
    for (size_t o : open_) {
      shared_[o] = true;
      involved_.insert(all_[o].machine);
      involvedOutages_.insert(o);
    }
  }

  void end(const Event& e, std::vector<SharedOutage>& out) {
    if (current_) current_->end = std::max(current_->end, e.t);
    if (--active_[all_[e.outage].machine] == 0) --machinesDown_;
    open_.erase(e.outage);
    if (current_ && machinesDown_ < 2) finish(out);
  }

  void finish(std::vector<SharedOutage>& out) {
    current_->machines.assign(involved_.begin(), involved_.end());
    for (size_t o : involvedOutages_) MergeCauses(current_->causes, all_[o].causes);
    std::stable_sort(current_->causes.begin(), current_->causes.end(),
                     [](const CauseCount& a, const CauseCount& b) { return a.first < b.first; });
    out.push_back(*current_);
    current_.reset();
  }

  const std::vector<MachineOutage>& all_;
  std::vector<int> active_;  // per machine, its outages open now
  std::set<size_t> open_;    // outages open now
  int machinesDown_ = 0;
  std::vector<bool> shared_;
  std::optional<SharedOutage> current_;
  std::set<size_t> involved_;  // the machines of current_
  std::set<size_t> involvedOutages_;
};

}  // namespace

void Correlate(Fleet& fleet) {
  const std::vector<MachineOutage> all = outagesInUtc(fleet);
  SharedSweep sweep(all, fleet.machines.size());
  const std::vector<bool>& shared = sweep.Run(fleet.shared);
  for (size_t k = 0; k < all.size(); ++k) {
    if (!shared[k]) fleet.alone.push_back(all[k]);
  }
  std::stable_sort(
      fleet.alone.begin(), fleet.alone.end(),
      [](const MachineOutage& a, const MachineOutage& b) { return a.start < b.start; });
}

std::string MachineNames(const Fleet& f, const SharedOutage& s) {
  std::string names;
  for (size_t i : s.machines) names += (names.empty() ? "" : ", ") + f.machines[i].name;
  return names;
}

}  // namespace report
