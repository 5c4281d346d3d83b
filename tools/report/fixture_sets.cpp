// The named log sets: the benchmark's steady probing, and a fleet of machines in four zones
// with an outage they share.

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "tools/report/fixture.h"

namespace report::fixture {

namespace fs = platform::fs;

Options SteadyOptions(int64_t mb) {
  Options o;
  o.scenario = false;
  o.gzBackups = 0;
  o.fileBytes = static_cast<size_t>(mb) * 1024 * 1024 / 50;
  // About 95 bytes a record, three records a probe, two tasks, a probe every 2 s per task.
  o.runSeconds = mb * 1024 * 1024 / (95 * 3) + 60;
  o.secondRunSeconds = 0;
  return o;
}

Options DetailOptions() {
  Options o;
  o.detail = true;
  return o;
}

std::vector<FleetMachine> FleetMachines() {
  const Millis start = *ParseStamp("2026-12-15 01:00:00.000");
  const std::pair<Millis, Millis> shared{start + 20 * 60'000, start + 24 * 60'000};
  const std::pair<Millis, Millis> alone{start + 40 * 60'000, start + 43 * 60'000};
  return {{"tokyo", 9 * 3600, {shared}},
          {"frankfurt", 3600, {shared, alone}},
          {"newyork", -5 * 3600, {shared}},
          {"saopaulo", -3 * 3600, {}}};
}

std::vector<std::string> WriteFleet(const std::string& dir) {
  const Millis start = *ParseStamp("2026-12-15 01:00:00.000");
  std::vector<std::string> args;
  for (const FleetMachine& m : FleetMachines()) {
    // "/" on every system: the report names a machine after the last "/"-separated element of
    // its folder, as the program's own paths are written.
    std::string sub = (std::filesystem::path(dir) / m.name).generic_string();
    if (fs::MkdirAll(sub, 0755)) throw std::runtime_error("fixture: cannot make " + sub);
    Options o;
    o.scenario = false;
    o.gzBackups = 1;
    o.fileBytes = 256 * 1024;
    o.runSeconds = 3600;
    o.secondRunSeconds = 0;
    o.start = start + m.utcOffsetSeconds * 1000;
    for (const auto& [from, to] : m.outagesUtc) o.outages.emplace_back(from - start, to - start);
    Write(sub, o);
    int64_t a = m.utcOffsetSeconds < 0 ? -m.utcOffsetSeconds : m.utcOffsetSeconds;
    args.push_back(fmt::format("{}={}{:02d}:{:02d}", sub, m.utcOffsetSeconds < 0 ? '-' : '+',
                               a / 3600, a / 60 % 60));
  }
  return args;
}

}  // namespace report::fixture
