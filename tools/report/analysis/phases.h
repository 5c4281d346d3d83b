#pragma once

// The detail's counts: each settled probe's phases, failing phase and addresses, and the
// certificate records, turned into the report's DetailReport at the end. Nothing is kept for a
// probe without detail, so a log without detail costs one test per probe.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/analysis/detail.h"

namespace report {

class DetailCounts {
 public:
  explicit DetailCounts(const Options& options) : options_(options) {}

  // A settled probe (see ProbeMatcher).
  void Add(const Probe& p) {
    if (!p.detail.empty()) add(p);
  }
  // A "tls certificate ..." record.
  void Certificate(const Record& r);
  // Fills r.detail; r's cells and outages must be filled in already.
  void Fill(Report& r) const;

 private:
  // A success's phases summed over its hops (-1: in none of them). Percentiles need every
  // value: they are nearest-rank, exact.
  struct Sample {
    Millis begin = 0;
    uint32_t task = 0;
    std::array<int64_t, kPhases> ns;
  };
  struct Failure {
    Millis end = 0;
    int phase = -1;
    int64_t ran = 0;
  };
  void add(const Probe& p);
  uint32_t taskIndex(std::string_view key);
  void address(const Hop& h, Millis t, bool last, bool failed);
  static void count(AddressUse& a, Millis t, bool last, bool failed);
  // The steps of Fill (phases_summary.cpp). A task's table by its index, -1 for all tasks.
  PhaseTable table(int task) const;
  void fillPhases(DetailReport& d) const;
  void fillCells(const Report& r, DetailReport& d) const;
  void fillOutages(const Report& r, DetailReport& d) const;
  void fillAddresses(DetailReport& d) const;
  void fillCertificates(const Report& r, DetailReport& d) const;

  Options options_;
  int64_t probes_ = 0;
  std::vector<std::string> tasks_;  // by index, TaskKey
  std::vector<Sample> samples_;
  std::vector<Failure> failures_;
  std::map<std::string, AddressUse> addresses_;  // by address, a space and the target
  int64_t addressesDropped_ = 0;
  AddressUse* lastAddress_ = nullptr;
  std::vector<Hop> hops_;                                // the probe's, its buffer used again
  std::map<std::string, CertificateSeen> certificates_;  // by sha256
  std::vector<std::string> certificateOrder_;            // sha256, by first seen
  std::map<std::string, std::string> lastOfTask_;        // task -> sha256
  Millis lastRecord_ = 0;
  bool anyRecord_ = false;
};

}  // namespace report
