#pragma once

// A generator of realistic probe logs for the report's tests and benchmark: two tasks probing
// every 2 s, the records the probe writes (start-up, begin, outcome, resolutions, cache loads),
// a backup set rotated by size with ".gz" backups, and, in the scenario, outages, degraded
// intervals, every failure stage, multi-line bodies, a restart and garbage lines.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tools/report/analysis/analysis.h"

namespace report::fixture {

// One record's line, written by the probe's own formatter (t is the local time).
std::string Line(Millis t, platform::log::Level level, std::string_view message,
                 const platform::log::Fields& fields = {});

// Fields from their form in a line ("id=A0,took=20ms").
platform::log::Fields FieldsOf(std::string_view text);

struct Options {
  Millis start = 0;                 // first record; 0: 2026-12-15 10:00:00.000
  int64_t runSeconds = 2400;        // length of the first run
  int64_t secondRunSeconds = 2700;  // length of the run after the restart
  size_t fileBytes = 64 * 1024;     // rotation size
  int gzBackups = 2;                // the oldest backups are compressed
  bool scenario = true;             // false: only successes (the benchmark's steady state)
  // Windows of the first run, as offsets from the start, in which every probe of both tasks is
  // refused (an outage), whether or not the scenario runs.
  std::vector<std::pair<Millis, Millis>> outages;
  // The detail of DRAVLIK_DETAIL=1: phases and addresses on each outcome, certificate records
  // (the server's certificate expires 10 days after the first record; the scenario's
  // certificate failure presents another one). Off in every named set but "detail".
  bool detail = false;
};

// The outcome of one planned probe, for its detail fields.
struct DetailPlan {
  std::string_view stage;  // as Tally::failedByStage (empty: success)
  Millis took = 0;
  int64_t index = 0;
  bool resolved = false;  // this probe's dial resolved the name (not from the cache)
  bool viaProxy = false;
  std::string addr;
};
// Whether that probe's handshake saw a certificate (the one of a failed verification for stage
// "certificate").
bool HandshakeSawCertificate(const DetailPlan& plan);
// Adds the detail fields (addr, the phases, fail, ...) for the plan to an outcome's fields.
void AddDetail(platform::log::Fields& fields, const DetailPlan& plan);
struct FixtureCertificate {
  std::string subject, issuer, serial, notBefore, notAfter, sha256, chainExpiry, chainExpirySubject;
  int chainExpiryDepth = 0;
};
// "tls certificate subject=... chainexpirydepth=N".
std::string CertificateMessage(const FixtureCertificate& c);

// The scenario with detail: the "detail" set.
Options DetailOptions();

// What the generator wrote, counted by itself.
struct Tally {
  std::map<std::string, Counts> tasks;
  std::map<std::string, int64_t> failedByStage;  // StageKey, "http-status-<code>" for statuses
  int64_t garbageLines = 0;
  int64_t multiLineRecords = 0;
  int64_t runs = 0;
  int64_t bytes = 0;
  std::vector<std::string> files;  // oldest first, dravlik.log last
  // The windows of the scenario, as offsets from the start.
  Millis outage1Start = 0, outage1End = 0;
  Millis outage2Start = 0, outage2End = 0;
};

// Options for `mb` megabytes of steady probing (successes only) in 50 files.
Options SteadyOptions(int64_t mb);

// Writes dravlik.log and its backups into dir (which must exist).
Tally Write(const std::string& dir, const Options& options);

// A fleet of machines in different zones, all probing from 2026-12-15 01:00:00Z for an hour:
// "tokyo" (+09:00), "frankfurt" (+01:00), "newyork" (-05:00) and "saopaulo" (-03:00). From
// 01:20:00Z to 01:24:00Z the first three are refused together (a shared outage); from 01:40:00Z
// to 01:43:00Z frankfurt alone is. Each machine's folder is made under dir; returns the
// dravlik-report --fleet arguments ("<dir>/tokyo=+09:00", ...).
struct FleetMachine {
  std::string name;
  int64_t utcOffsetSeconds;
  std::vector<std::pair<Millis, Millis>> outagesUtc;  // the windows it was given, in UTC
};
std::vector<FleetMachine> FleetMachines();
std::vector<std::string> WriteFleet(const std::string& dir);

// Compresses a file into one gzip member (as the rotating writer's backup pass does) and
// removes the original.
void Gzip(const std::string& src, const std::string& dst);

}  // namespace report::fixture

namespace report::fixture {

// A log with the time nobody watched, the four-cause outage and known tooks: two runs of one
// hour each (A with the 2-s and B with the 4-s connect limit in the first run, the other way
// round in the second) five hours apart; in the first a silent half hour (the machine
// suspended) and, from `outageAt`, an outage whose cause changes three times (connect refused,
// HTTP status 503, a hung response, a TLS handshake that hangs); in the second the clock steps
// back one hour after two hours. Every success has a took of its own.
struct Unwatched {
  Millis start = 0;                       // the first record
  std::vector<Gap> gaps;                  // the three stretches not monitored, in the log's order
  Millis outageStart = 0, outageEnd = 0;  // the first failure's begin, the last's outcome
  std::vector<std::pair<std::string, int64_t>> causes;  // stage keys in order, with counts
  std::vector<platform::Duration> tooks;                // of every success
  std::vector<Millis> begins;                           // the begin of each of those
  std::map<std::string, Counts> byLimit;                // "2s", "4s"
};
Unwatched WriteUnwatched(const std::string& dir);

}  // namespace report::fixture
