#pragma once

// The fleet: several machines' folders at once, and the outages they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/errors/errors.h"
#include "tools/report/analysis/analysis.h"

namespace report {

// One machine: a folder of its logs, named by the folder, with the zone of its log's times.
struct Machine {
  std::string name;
  std::string dir;
  int64_t utcOffsetSeconds = 0;  // east of UTC positive
  Report report;
};

// An outage of one machine, in UTC milliseconds.
struct MachineOutage {
  size_t machine = 0;  // index into Fleet::machines
  Millis start = 0, end = 0;
  Stage cause = Stage::Other;
  int causeCode = 0;
  std::vector<CauseCount> causes;  // every cause, in order, times in UTC
};

// An interval in which outages of two or more machines overlap (the API or the network they
// share), in UTC: from the start of the first overlap to the end of the last, with every
// machine whose outage touched it.
struct SharedOutage {
  Millis start = 0, end = 0;
  std::vector<size_t> machines;  // indices into Fleet::machines, in folder order
  // The causes of the machines' outages that touched it, merged, in the order of their first
  // failure (UTC).
  std::vector<CauseCount> causes;
};

struct Fleet {
  std::vector<Machine> machines;
  std::vector<SharedOutage> shared;
  std::vector<MachineOutage> alone;   // outages of one machine that overlap no other's
  std::optional<Millis> first, last;  // UTC span of all machines' probes
  bool Incomplete() const;
};

// "DIR" or "DIR=+08:00" ("=-05:30", "=+0000" and "=Z" too): the folder and its zone. Fails for a
// zone that is not a UTC offset of at most 18 hours.
platform::Result<Machine> ParseMachineArg(std::string_view arg);

// Finds the shared outages and those of one machine alone from the machines' reports.
void Correlate(Fleet& fleet);

std::string RenderFleetText(const Fleet& f);
std::string RenderFleetJson(const Fleet& f);
std::string RenderFleetHtml(const Fleet& f);
// The probe's detail across the machines (fleet/detail.cpp): nothing without it.
void FleetDetailText(std::string& out, const Fleet& f);
void FleetDetailJson(boost::json::object& o, const Fleet& f);
void FleetDetailHtml(std::string& out, const Fleet& f);
// The machines of a shared outage, in folder order: "tokyo, frankfurt".
std::string MachineNames(const Fleet& f, const SharedOutage& s);
// The most frequent failure of a machine's report: its label, "-" without failures.
std::string DominantFailure(const Report& r);
// A latency of a machine's successful probes (`d`, one of the report's percentiles); "-"
// without them.
std::string LatencyText(const Report& r, platform::Duration d);
// A UTC time as "2026-12-15 02:10:00.000Z".
std::string FormatUtc(Millis t);

}  // namespace report
