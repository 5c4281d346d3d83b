// The JSON document.

#include <boost/json.hpp>

#include "platform/format/format.h"
#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/json_text.h"
#include "tools/report/outputs/labels.h"
#include "tools/report/outputs/outputs.h"

namespace report {

using platform::Duration;

namespace {

namespace json = boost::json;

// The common start of every object that carries counts: the total, each task, each hour or day and
// each cell take it and then add their own keys. Availability goes out as a percentage, as
// PercentText prints it, and as null where the counts give none.
json::object countsJson(const Counts& c) {
  return {{"succeeded", c.ok},
          {"failed", c.failed},
          {"unfinished", c.unfinished},
          {"disputed", c.disputed},
          {"availability", OptionalJson(c.Availability())}};
}

}  // namespace

// Stands between two unnamed namespaces because json_text.h declares it for callers outside this
// file; moved into either one, it would no longer be the declared function.
json::array CausesJson(const std::vector<CauseCount>& causes) {
  json::array a;
  for (const CauseCount& c : causes) {
    // The code is written for every cause, but it shapes the text only for the HTTP status stage,
    // so a reader should look at the key before using it.
    a.push_back(json::object{{"cause", StageKey(c.stage)},
                             {"cause_text", CauseText(c.stage, c.code)},
                             {"http_code", c.code},
                             {"count", c.count},
                             {"first", FormatStamp(c.first)},
                             {"last", FormatStamp(c.last)},
                             {"example", c.example}});
  }
  return a;
}

namespace {

// One shape for outages and degraded stretches alike. The times are in milliseconds, so a plain
// difference is the duration: 10:00:00.000 to 10:00:02.500 gives 2500.
json::object intervalJson(const Interval& iv) {
  return {{"start", FormatStamp(iv.start)},
          {"end", FormatStamp(iv.end)},
          {"duration_ms", iv.end - iv.start},
          {"probes", iv.probes},
          {"failed", iv.failed},
          {"tasks", iv.tasks},
          {"cause", StageKey(iv.cause)},
          {"cause_text", CauseText(iv.cause, iv.causeCode)},
          {"http_code", iv.causeCode},
          {"example", iv.example},
          {"causes", CausesJson(iv.causes)}};
}

// What was read (the files, what the reader said about them, what it passed over) and the span.
void header(json::object& o, const Report& r) {
  // An empty list still writes its key, with [] as the value, so readers need not test for the
  // key.
  o["files"] = json::value_from(r.files);
  o["warnings"] = json::value_from(r.warnings);
  o["notes"] = json::value_from(r.notes);
  o["skipped_lines"] = r.skippedLines;
  o["skipped_records"] = r.skippedRecords;
  o["unmatched_outcomes"] = r.unmatched;
  o["records"] = r.records;
  // Only the first time is tested before both are read, so the last must be set whenever the first
  // is. Both branches are wrapped in json::value because the conditional operator needs one common
  // type.
  o["span"] = r.first ? json::value(json::object{{"start", FormatStamp(*r.first)},
                                                 {"end", FormatStamp(*r.last)},
                                                 {"duration_ms", *r.last - *r.first}})
                      : json::value(nullptr);
}

json::array runs(const Report& r) {
  json::array runs;
  for (const RunInfo& run : r.runs) {
    json::array tasks;
    // The list is declared inside the loop, so each run begins with an empty one after the
    // previous run's was moved away.
    for (const auto& [letter, dial] : run.tasks) {
      tasks.push_back(json::object{{"task", letter}, {"dial_timeout", dial}});
    }
    runs.push_back(json::object{{"start", FormatStamp(run.start)},
                                {"start_in_log", run.startSeen},
                                {"method", run.method},
                                {"url", run.url},
                                {"interval", run.interval},
                                {"tasks", std::move(tasks)},
                                {"probes", run.probes},
                                {"unfinished", run.unfinished},
                                {"disputed", run.disputed}});
  }
  return runs;
}

// The counts of the window and of each task, and the latency of the successful probes.
void totals(json::object& o, const Report& r) {
  o["total"] = countsJson(r.total);
  json::object tasks;
  for (const auto& [task, c] : r.tasks) {
    // The counts object is extended with a readable name, while the task's key becomes the member
    // name: the key "2s" gets the text "task with 2s connect limit".
    json::object to = countsJson(c);
    to["text"] = TaskText(task);
    tasks[task] = std::move(to);
  }
  o["tasks"] = std::move(tasks);
  o["tasks_by"] = "connect limit (the run's task record; the letter where it is not in the log)";
  // Written even when the count is 0, so a reader must check the count before using the
  // percentiles. The Prometheus output leaves its latency samples out in that case.
  o["latency_ms"] = json::object{{"count", r.latencyCount},  {"p50", DurationMs(r.p50)},
                                 {"p90", DurationMs(r.p90)}, {"p99", DurationMs(r.p99)},
                                 {"max", DurationMs(r.max)}, {"percentiles", PercentileRule()}};
}

// Two scales meet here: the monitored ratio is a share from 0 to 1, while the availability is a
// percentage, so three quarters would be 0.75 in the one and 75 in the other.
json::object coverage(const Coverage& cv) {
  json::array gaps;
  for (const Gap& g : cv.gaps) {
    gaps.push_back(json::object{{"start", FormatStamp(g.start)},
                                {"end", FormatStamp(g.end)},
                                {"duration_ms", g.end - g.start},
                                {"why", GapKindName(g.why)}});
  }
  return {{"span_ms", cv.spanMs},
          {"monitored_ms", cv.MonitoredMs()},
          {"not_monitored_ms", cv.notMonitoredMs},
          {"down_ms", cv.downMs},
          {"monitored_ratio", OptionalJson(cv.Ratio())},
          {"availability_monitored", OptionalJson(cv.Availability())},
          {"rule", kSilentRule},
          {"gaps", std::move(gaps)}};
}

void outages(json::object& o, const Report& r) {
  json::array outages, degraded;
  for (const Interval& iv : r.outages) outages.push_back(intervalJson(iv));
  for (const Interval& iv : r.degraded) degraded.push_back(intervalJson(iv));
  o["outages"] = std::move(outages);
  o["degraded"] = std::move(degraded);
}

// Entries for HTTP statuses share one stage key and are told apart by the code, which the name
// repeats, as in "HTTP status 503".
json::array stages(const Report& r) {
  json::array stages;
  for (const StageCount& s : r.stages) {
    json::array examples;
    for (const auto& [text, count] : s.examples) {
      examples.push_back(json::object{{"text", text}, {"count", count}});
    }
    stages.push_back(json::object{{"stage", StageKey(s.stage)},
                                  {"name", CauseText(s.stage, s.httpCode)},
                                  {"http_code", s.httpCode},
                                  {"count", s.count},
                                  {"examples", std::move(examples)}});
  }
  return stages;
}

json::array nameResolution(const Report& r) {
  json::array dns;
  for (const DnsEntry& e : r.dns) {
    dns.push_back(json::object{{"host", e.host},
                               {"path", e.path},
                               {"ok", e.ok},
                               {"detail", e.detail},
                               {"count", e.count},
                               {"first", FormatStamp(e.first)},
                               {"last", FormatStamp(e.last)}});
  }
  return dns;
}

// Serves both hours and days; an entry holds only its start, so the period's length is known from
// the key the list is stored under.
json::array periods(const std::vector<Period>& list) {
  json::array a;
  for (const Period& p : list) {
    json::object po = countsJson(p.counts);
    po["start"] = FormatStamp(p.start);
    a.push_back(std::move(po));
  }
  return a;
}

// Keeps a missing percentile missing, so that the cell shows null and not a latency of 0 ms.
std::optional<double> optionalMs(const std::optional<Duration>& d) {
  return d ? std::optional(DurationMs(*d)) : std::nullopt;
}

// The time line: the cells' length, then each cell's counts, latency and failures by stage.
void timeLine(json::object& o, const Report& r) {
  // Integer division gives whole milliseconds: a bucket of 60 s is 60,000,000,000 ns and becomes
  // 60000.
  o["bucket_ms"] = r.bucket.Nanoseconds() / 1'000'000;
  json::array cells;
  for (const Cell& c : r.cells) {
    json::object co = countsJson(c.counts);
    co["start"] = FormatStamp(c.start);
    co["p50_ms"] = OptionalJson(optionalMs(c.p50));
    co["p90_ms"] = OptionalJson(optionalMs(c.p90));
    json::object byStage;
    // The index is the numeric value of the stage, so the enumeration and the array must keep the
    // same order. Index 0 is passed over.
    for (int i = 1; i < kStages; ++i) {
      // Stages without failures are left out to keep long time lines small; a cell with no
      // failures gets an empty object.
      if (c.byStage[i] > 0) byStage[StageKey(static_cast<Stage>(i))] = c.byStage[i];
    }
    co["failed_by_stage"] = std::move(byStage);
    cells.push_back(std::move(co));
  }
  o["cells"] = std::move(cells);
}

}  // namespace

// Boost's object keeps insertion order and JsonText walks it in that order, so the order of these
// calls is the order of the keys in the document. A key assigned twice would replace the earlier
// value.
std::string RenderJson(const Report& r) {
  json::object o;
  header(o, r);
  o["runs"] = runs(r);
  totals(o, r);
  o["coverage"] = coverage(r.coverage);
  outages(o, r);
  o["stages"] = stages(r);
  o["dns"] = nameResolution(r);
  o["hours"] = periods(r.hours);
  o["days"] = periods(r.days);
  timeLine(o, r);
  DetailJson(o, r);
  // Texts from the log may hold any bytes; JSON is UTF-8, so bytes that are not are replaced
  // (outside strings the serialized text is ASCII).
  return platform::ValidUtf8(JsonText(o)) + "\n";
}

}  // namespace report
