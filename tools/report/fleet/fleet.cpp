// The fleet report: several machines' log folders read one after the other, each into its own
// report, then their outages laid on one UTC time axis to tell the outages that machines share
// (the API, or the network they have in common) from those of one machine alone.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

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

void Correlate(Fleet& fleet) {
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
  // Sweep the starts and ends in time order (a start before an end at the same instant, so
  // outages that touch overlap) counting the machines in an outage; a shared interval runs
  // while two or more are.
  struct Event {
    Millis t;
    int delta;  // +1 start, -1 end
    size_t outage;
  };
  std::vector<Event> events;
  for (size_t k = 0; k < all.size(); ++k) {
    events.push_back({all[k].start, +1, k});
    events.push_back({all[k].end, -1, k});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.t, b.delta) < std::tie(b.t, a.delta);
  });
  std::vector<int> active(fleet.machines.size(), 0);
  std::set<size_t> open;  // outages open now
  int machinesDown = 0;
  std::vector<bool> shared(all.size(), false);
  std::optional<SharedOutage> current;
  std::set<size_t> involved;
  std::set<size_t> involvedOutages;
  auto finish = [&] {
    current->machines.assign(involved.begin(), involved.end());
    for (size_t o : involvedOutages) {
      for (const CauseCount& c : all[o].causes) {
        auto same = std::find_if(
            current->causes.begin(), current->causes.end(),
            [&](const CauseCount& x) { return x.stage == c.stage && x.code == c.code; });
        if (same == current->causes.end()) {
          current->causes.push_back(c);
        } else {
          same->count += c.count;
          same->first = std::min(same->first, c.first);
          same->last = std::max(same->last, c.last);
        }
      }
    }
    std::stable_sort(current->causes.begin(), current->causes.end(),
                     [](const CauseCount& a, const CauseCount& b) { return a.first < b.first; });
    fleet.shared.push_back(*current);
    current.reset();
  };
  for (const Event& e : events) {
    const size_t machine = all[e.outage].machine;
    if (e.delta > 0) {
      if (active[machine]++ == 0) ++machinesDown;
      open.insert(e.outage);
      if (machinesDown >= 2) {
        if (!current) {
          current = SharedOutage{e.t, e.t, {}, {}};
          involved.clear();
          involvedOutages.clear();
        }
        for (size_t o : open) {
          shared[o] = true;
          involved.insert(all[o].machine);
          involvedOutages.insert(o);
        }
      }
    } else {
      if (current) current->end = std::max(current->end, e.t);
      if (--active[machine] == 0) --machinesDown;
      open.erase(e.outage);
      if (current && machinesDown < 2) finish();
    }
  }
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
