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

json::value optionalPercent(const Counts& c) {
  auto a = c.Availability();
  return a ? json::value(*a) : json::value(nullptr);
}

json::object countsJson(const Counts& c) {
  return {{"succeeded", c.ok},
          {"failed", c.failed},
          {"unfinished", c.unfinished},
          {"disputed", c.disputed},
          {"availability", optionalPercent(c)}};
}

}  // namespace

json::array CausesJson(const std::vector<CauseCount>& causes) {
  json::array a;
  for (const CauseCount& c : causes) {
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

double millis(Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

}  // namespace

std::string RenderJson(const Report& r) {
  json::object o;
  o["files"] = json::value_from(r.files);
  o["warnings"] = json::value_from(r.warnings);
  o["notes"] = json::value_from(r.notes);
  o["skipped_lines"] = r.skippedLines;
  o["skipped_records"] = r.skippedRecords;
  o["unmatched_outcomes"] = r.unmatched;
  o["records"] = r.records;
  o["span"] = r.first ? json::value(json::object{{"start", FormatStamp(*r.first)},
                                                 {"end", FormatStamp(*r.last)},
                                                 {"duration_ms", *r.last - *r.first}})
                      : json::value(nullptr);
  json::array runs;
  for (const RunInfo& run : r.runs) {
    json::array tasks;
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
  o["runs"] = std::move(runs);
  o["total"] = countsJson(r.total);
  json::object tasks;
  for (const auto& [task, c] : r.tasks) {
    json::object to = countsJson(c);
    to["text"] = TaskText(task);
    tasks[task] = std::move(to);
  }
  o["tasks"] = std::move(tasks);
  o["tasks_by"] = "connect limit (the run's task record; the letter where it is not in the log)";
  o["latency_ms"] = json::object{{"count", r.latencyCount}, {"p50", millis(r.p50)},
                                 {"p90", millis(r.p90)},    {"p99", millis(r.p99)},
                                 {"max", millis(r.max)},    {"percentiles", PercentileRule()}};
  const Coverage& cv = r.coverage;
  json::array gaps;
  for (const Gap& g : cv.gaps) {
    gaps.push_back(json::object{{"start", FormatStamp(g.start)},
                                {"end", FormatStamp(g.end)},
                                {"duration_ms", g.end - g.start},
                                {"why", GapKindName(g.why)}});
  }
  auto ratio = cv.Ratio();
  auto monitoredAvailability = cv.Availability();
  o["coverage"] = json::object{
      {"span_ms", cv.spanMs},
      {"monitored_ms", cv.MonitoredMs()},
      {"not_monitored_ms", cv.notMonitoredMs},
      {"down_ms", cv.downMs},
      {"monitored_ratio", ratio ? json::value(*ratio) : json::value(nullptr)},
      {"availability_monitored",
       monitoredAvailability ? json::value(*monitoredAvailability) : json::value(nullptr)},
      {"rule", kSilentRule},
      {"gaps", std::move(gaps)}};
  json::array outages, degraded;
  for (const Interval& iv : r.outages) outages.push_back(intervalJson(iv));
  for (const Interval& iv : r.degraded) degraded.push_back(intervalJson(iv));
  o["outages"] = std::move(outages);
  o["degraded"] = std::move(degraded);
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
  o["stages"] = std::move(stages);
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
  o["dns"] = std::move(dns);
  auto periods = [](const std::vector<Period>& list) {
    json::array a;
    for (const Period& p : list) {
      json::object po = countsJson(p.counts);
      po["start"] = FormatStamp(p.start);
      a.push_back(std::move(po));
    }
    return a;
  };
  o["hours"] = periods(r.hours);
  o["days"] = periods(r.days);
  o["bucket_ms"] = r.bucket.Nanoseconds() / 1'000'000;
  json::array cells;
  for (const Cell& c : r.cells) {
    json::object co = countsJson(c.counts);
    co["start"] = FormatStamp(c.start);
    co["p50_ms"] = c.p50 ? json::value(millis(*c.p50)) : json::value(nullptr);
    co["p90_ms"] = c.p90 ? json::value(millis(*c.p90)) : json::value(nullptr);
    json::object byStage;
    for (int i = 1; i < kStages; ++i) {
      if (c.byStage[i] > 0) byStage[StageKey(static_cast<Stage>(i))] = c.byStage[i];
    }
    co["failed_by_stage"] = std::move(byStage);
    cells.push_back(std::move(co));
  }
  o["cells"] = std::move(cells);
  DetailJson(o, r);
  // Texts from the log may hold any bytes; JSON is UTF-8, so bytes that are not are replaced
  // (outside strings the serialized text is ASCII).
  return platform::ValidUtf8(JsonText(o)) + "\n";
}

}  // namespace report
