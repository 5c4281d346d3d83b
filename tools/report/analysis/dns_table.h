#pragma once

// The name resolutions the log records: one entry per host, path, result and text, with how
// often and when first and last.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "tools/report/analysis/analysis.h"

namespace report {

class DnsTable {
 public:
  explicit DnsTable(const Options& options) : options_(options) {}

  // A "resolve ..." or "access ... directly ..." record.
  void Add(const Record& r);
  // The entries by their first time, and a warning for those counted out.
  void Fill(Report& r) const;

 private:
  void add(Millis t, std::string host, std::string path, bool ok, std::string detail);

  Options options_;
  std::map<std::tuple<std::string, std::string, bool, std::string>, DnsEntry> entries_;
  int64_t dropped_ = 0;
};

}  // namespace report
