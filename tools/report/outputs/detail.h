#pragma once

// The detail's part of each output (phases, failing phases of outages, addresses dialled,
// certificates). Each writes nothing when the report holds no detail, so that the outputs of a
// log without detail are what they were before the probe could write it.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tools/report/analysis/analysis.h"

namespace report {

// "the certificate chain of CN=api.example expires in 9 days (2027-01-14T12:00:00Z)", or empty
// when no current certificate expires within kCertificateWarnMs.
std::string CertificateWarning(const DetailReport& d);
// A UTC time as the certificate record writes it: "2027-01-04T12:00:00Z".
std::string FormatUtcSecond(Millis t);

// The failures that ended on an address the detail names.
int64_t FailedWithAddress(const DetailReport& d);
// `part` as a percentage of `whole`; 0 when `whole` is 0.
double SharePercent(int64_t part, int64_t whole);

// The detail's sections as one output writes them.
struct DetailSections {
  void (*phases)(std::string& out, const DetailReport& d);
  void (*outagePhases)(std::string& out, const DetailReport& d);
  void (*addresses)(std::string& out, const DetailReport& d);
  void (*certificates)(std::string& out, const DetailReport& d);
};
// Writes the sections in order: the phases, the phase that failed in each outage and the
// addresses dialled where probes carry detail, then the certificates seen; nothing without
// detail.
void WriteDetail(std::string& out, const Report& r, const DetailSections& sections);

void DetailText(std::string& out, const Report& r);
void DetailJson(boost::json::object& o, const Report& r);
// The warning banner (at the top of the page) and the section after the latency chart.
void DetailHtmlWarning(std::string& out, const Report& r);
void DetailHtml(std::string& out, const Report& r);
void DetailPrometheus(std::string& out, const Report& r);

// The CSV's columns after today's, for a log with detail: the header's names and one row's
// values (each starting with its comma).
std::string_view CsvDetailHeader();
std::string CsvDetailColumns(const Probe& p);
// Rows written before the first probe with detail, given their columns after the fact: every
// row end ("\r\n" outside quotes) of `chunk` gets the empty detail columns before it. `quoted`
// carries the quoting state from one chunk to the next.
void CsvWidenRows(std::string_view chunk, bool& quoted, std::string& out);

}  // namespace report
