// The text report, the JSON document and the CSV rows.

#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/format/format.h"
#include "tools/report/report.h"

namespace report {

using platform::Duration;

namespace {

constexpr Millis kHour = 3'600'000;


// Availability may have no value, and that is shown as "n/a" rather than as a percentage that
// would read as a measurement.
std::string percent(const Counts& c) {
  auto a = c.Availability();
  return a ? fmt::format("{:.2f}%", *a) : std::string("n/a");
}

// Brings its own leading comma and is empty at zero, so callers can put it straight after the
// unfinished count.
std::string disputedText(const Counts& c) {
  return c.disputed > 0 ? fmt::format(", {} disputed", c.disputed) : std::string();
}

// An HTTP failure is named by its code, since the stage name alone would not tell one status from
// another. stageLabel words the stage totals the same way.
std::string causeText(const Interval& iv) {
  if (iv.cause == Stage::HttpStatus) return fmt::format("HTTP status {}", iv.causeCode);
  return std::string(StageName(iv.cause));
}

std::string stageLabel(const StageCount& s) {
  if (s.stage == Stage::HttpStatus) return fmt::format("HTTP status {}", s.httpCode);
  return std::string(StageName(s.stage));
}

// A text from the log made safe for a terminal: control characters (C0, DEL and the C1 ones
// in their UTF-8 form) are shown as escapes, never written raw.
std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative, pass the
    // test for c < 0x20 and be escaped, which would break up ordinary UTF-8 text.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cuts a text for one line of the text report.
std::string shorten(std::string_view s, size_t n = 100) {
  // The limit counts bytes of the log text, before escaping, so the result can be longer than n:
  // one control byte may become four characters. The dots likewise depend on the raw size.
  std::string out = visible(s.substr(0, n));
  if (s.size() > n) out += "...";
  return out;
}

void intervals(std::string& out, const std::vector<Interval>& list) {
  // A back inserter appends through the string itself and holds no position of its own, so writes
  // through it can be mixed with direct appends to out, and the iterator that format_to returns
  // can be dropped.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {:>6}  {:>6}  {}\n", "start", "end", "duration",
                 "probes", "failed", "cause");
  for (const Interval& iv : list) {
    // Uses the column widths of the heading above, so the two formats must change together. 23 is
    // the length of a formatted stamp; the cause comes last because its length varies.
    fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {:>6}  {:>6}  {} (tasks {})\n",
                   FormatStamp(iv.start), FormatStamp(iv.end), FormatMillis(iv.end - iv.start),
                   iv.probes, iv.failed, causeText(iv), shorten(iv.tasks));
    if (!iv.example.empty()) fmt::format_to(it, "      e.g. {}\n", shorten(iv.example));
  }
}

}  // namespace

std::string RenderText(const Report& r) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "dravlik-report: {} file{}, {} records\n", r.files.size(),
                 r.files.size() == 1 ? "" : "s", r.records);
  // An empty first means that there is no span at all. When it is set, last is read without a
  // check of its own, here and in the period choice below, so the two must be filled together.
  if (!r.first) {
    out += "no probes found\n";
  } else {
    fmt::format_to(it, "span: {} .. {} ({})\n", FormatStamp(*r.first), FormatStamp(*r.last),
                   FormatMillis(*r.last - *r.first));
  }

  fmt::format_to(it, "\nruns: {}\n", r.runs.size());
  for (const RunInfo& run : r.runs) {
    std::string tasks;
    for (const auto& [letter, dial] : run.tasks) {
      tasks += fmt::format("{}task {} ({} dial timeout)", tasks.empty() ? "" : ", ",
                           visible(letter), visible(dial));
    }
    // Values the run does not have are printed as "?", which keeps the sentence whole. The texts
    // from the log go through visible() without being cut, unlike the examples further down.
    fmt::format_to(it, "  {}{}  {} {} every {}; {}; {} probes, {} unfinished{}\n",
                   FormatStamp(run.start), run.startSeen ? "" : " (start not in the log)",
                   run.method.empty() ? "?" : visible(run.method),
                   run.url.empty() ? "?" : visible(run.url),
                   run.interval.empty() ? "?" : visible(run.interval),
                   tasks.empty() ? "no task records" : tasks, run.probes, run.unfinished,
                   run.disputed > 0 ? fmt::format(", {} disputed", run.disputed) : "");
  }

  fmt::format_to(it,
                 "\navailability: {} ({} of {} finished probes succeeded; {} unfinished{})\n",
                 percent(r.total), r.total.ok, r.total.Finished(), r.total.unfinished,
                 disputedText(r.total));
  for (const auto& [task, c] : r.tasks) {
    fmt::format_to(it, "  task {}: {} ({} of {}; {} failed, {} unfinished{})\n", visible(task),
                   percent(c), c.ok, c.Finished(), c.failed, c.unfinished, disputedText(c));
  }
  if (r.total.disputed > 0) {
    fmt::format_to(it,
                   "  {} disputed: more than one outcome for one probe (a reply body that "
                   "holds lines like records), counted neither as success nor as failure\n",
                   r.total.disputed);
  }
  // More than 48 hours between first and last gives days, more than 3 hours gives hours, and a
  // shorter span gives neither table. A span of exactly 48 hours is still shown by hour. The
  // stamps are cut to 10 characters for the date or 16 for date and minute.
  if (r.first && *r.last - *r.first > 2 * 24 * kHour) {
    out += "  by day:\n";
    for (const Period& p : r.days) {
      fmt::format_to(it, "    {}  {:>8}  {:>7} probes\n", FormatStamp(p.start).substr(0, 10),
                     percent(p.counts), p.counts.Finished());
    }
  } else if (r.first && *r.last - *r.first > 3 * kHour) {
    out += "  by hour:\n";
    for (const Period& p : r.hours) {
      fmt::format_to(it, "    {}  {:>8}  {:>7} probes\n", FormatStamp(p.start).substr(0, 16),
                     percent(p.counts), p.counts.Finished());
    }
  }

  // The count guards the percentiles: without a successful probe they are not printed, so a zero
  // duration cannot pass for a measured one.
  if (r.latencyCount > 0) {
    fmt::format_to(it, "\nlatency of {} successful probes: p50 {}  p90 {}  p99 {}  max {}\n",
                   r.latencyCount, r.p50, r.p90, r.p99, r.max);
  } else {
    out += "\nlatency: no successful probes\n";
  }

  fmt::format_to(it, "\noutages: {}\n", r.outages.size());
  if (!r.outages.empty()) {
    // Starts from the first outage, which is why the list must not be empty. The strict comparison
    // keeps the earlier entry of the list when two last equally long.
    const Interval* longest = &r.outages.front();
    for (const Interval& iv : r.outages) {
      if (iv.end - iv.start > longest->end - longest->start) longest = &iv;
    }
    fmt::format_to(it, "  longest: {} from {} to {}, {}\n",
                   FormatMillis(longest->end - longest->start), FormatStamp(longest->start),
                   FormatStamp(longest->end), causeText(*longest));
    intervals(out, r.outages);
  }
  fmt::format_to(it, "\ndegraded (some probes failed): {}\n", r.degraded.size());
  if (!r.degraded.empty()) intervals(out, r.degraded);

  fmt::format_to(it, "\nfailures by stage: {}\n", r.total.failed);
  for (const StageCount& s : r.stages) {
    fmt::format_to(it, "  {:<32} {:>8}\n", stageLabel(s), s.count);
    for (const auto& [text, count] : s.examples) {
      fmt::format_to(it, "      {} x {}\n", count, shorten(text));
    }
  }

  fmt::format_to(it, "\nname resolution: {}\n",
                 r.dns.empty() ? "no records"
                               : fmt::format("{} kind{} of record", r.dns.size(),
                                             r.dns.size() == 1 ? "" : "s"));
  for (const DnsEntry& e : r.dns) {
    // The line is built in pieces: no line end here, as the repeat note may follow. A path of
    // "direct" is described as an IP address whatever ok says.
    fmt::format_to(it, "  {}  {} {} {}: {}", FormatStamp(e.first), shorten(e.host),
                   shorten(e.path),
                   e.path == "direct" ? "(an IP address)" : (e.ok ? "success" : "failed"),
                   shorten(e.detail));
    if (e.count > 1) fmt::format_to(it, "  ({} times, last {})", e.count, FormatStamp(e.last));
    out += '\n';
  }

  if (r.skippedLines > 0) {
    fmt::format_to(it, "\nskipped {} lines that are not log records\n", r.skippedLines);
  }
  if (r.skippedRecords > 0) {
    fmt::format_to(it,
                   "skipped {} probe records of tasks past the first {} (or with ids over {} "
                   "bytes)\n",
                   r.skippedRecords, Analyzer::kMaxTasks, Analyzer::kMaxId);
  }
  if (r.unmatched > 0) {
    fmt::format_to(it, "not counted: {} outcomes for no begun, unanswered probe of their run\n",
                   r.unmatched);
  }
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}\n", w);
  return out;
}

// --- JSON -----------------------------------------------------------------------------------

namespace {

namespace json = boost::json;

// An availability without a value becomes JSON null, so a consumer can tell it from a real 0.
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

// Carries both the key of the cause and its readable text. The texts go in uncut and without
// visible(), since the serializer does the escaping JSON needs; duration_ms is the plain
// difference of the two stamps.
json::object intervalJson(const Interval& iv) {
  return {{"start", FormatStamp(iv.start)},
          {"end", FormatStamp(iv.end)},
          {"duration_ms", iv.end - iv.start},
          {"probes", iv.probes},
          {"failed", iv.failed},
          {"tasks", iv.tasks},
          {"cause", StageKey(iv.cause)},
          {"cause_text", causeText(iv)},
          {"http_code", iv.causeCode},
          {"example", iv.example}};
}

// Divides as a double to keep parts of a millisecond: 1500000 ns gives 1.5.
double millis(Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

}  // namespace

// Builds the whole document in memory and serializes it once at the end. Nested arrays are filled
// first and then moved into their parent, so they must not be used after that. Unlike the text
// report, hours and days are both written whatever the span.
std::string RenderJson(const Report& r) {
  json::object o;
  o["files"] = json::value_from(r.files);
  o["warnings"] = json::value_from(r.warnings);
  o["skipped_lines"] = r.skippedLines;
  o["skipped_records"] = r.skippedRecords;
  o["unmatched_outcomes"] = r.unmatched;
  o["records"] = r.records;
  // The key is present even without records in range, with null as its value; the inner object
  // reads last on the strength of first being set.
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
  // Each task name is a key of the object, not a field in an array entry as it is under "runs".
  for (const auto& [task, c] : r.tasks) tasks[task] = countsJson(c);
  o["tasks"] = std::move(tasks);
  o["latency_ms"] = json::object{{"count", r.latencyCount},
                                 {"p50", millis(r.p50)},
                                 {"p90", millis(r.p90)},
                                 {"p99", millis(r.p99)},
                                 {"max", millis(r.max)}};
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
                                  {"name", stageLabel(s)},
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
  // Hours and days share one shape, the usual counts with the period's start added, so a field
  // added to countsJson appears in both, and in the totals, tasks and cells too.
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
    // A cell may lack percentiles; they are then null, so that a chart can leave a gap instead of
    // drawing 0.
    co["p50_ms"] = c.p50 ? json::value(millis(*c.p50)) : json::value(nullptr);
    co["p90_ms"] = c.p90 ? json::value(millis(*c.p90)) : json::value(nullptr);
    json::object byStage;
    // Stage 0 is left out, and so are stages without failures: a missing key means that none were
    // counted. The index doubles as the Stage value, so byStage must stay in the order of that
    // enum.
    for (int i = 1; i < kStages; ++i) {
      if (c.byStage[i] > 0) byStage[StageKey(static_cast<Stage>(i))] = c.byStage[i];
    }
    co["failed_by_stage"] = std::move(byStage);
    cells.push_back(std::move(co));
  }
  o["cells"] = std::move(cells);
  // Texts from the log may hold any bytes; JSON is UTF-8, so bytes that are not are replaced
  // (outside strings the serialized text is ASCII).
  return platform::ValidUtf8(json::serialize(o)) + "\n";
}

// --- CSV ------------------------------------------------------------------------------------

namespace {

// RFC 4180: quoted when it holds a comma, a quote or a line break; quotes doubled. A text from
// the log that a spreadsheet would read as a formula (it starts with = + - @, a tab or a CR)
// gets a leading "'".
void csvField(std::string& out, std::string_view v) {
  // Looks at the first byte alone: "-5" becomes '-5, while "5-3" is left as it is.
  const bool formula = !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos;
  // Nothing here needs quoting, so the value goes out bare. A leading tab takes this way too, with
  // its apostrophe; a leading CR is quoted below.
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out += '\'';
    out += v;
    return;
  }
  out += '"';
  // The apostrophe goes inside the quotes, where it is part of the value: =1,2 is written as
  // "'=1,2".
  if (formula) out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// The names stand in the order in which CsvRow writes its ten fields; a column added to one must
// be added to the other at the same place.
std::string CsvHeader() { return "run,id,task,begin,end,took_ms,result,stage,http_code,error\r\n"; }

// Empty fields still get their comma, so each row has ten columns. An unfinished probe with no
// HTTP code ends in ",,,unfinished,,," after its begin stamp: no end, no took, no stage, no code,
// no error.
std::string CsvRow(const Probe& p) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{},", p.run);
  csvField(out, p.id);
  out += ',';
  csvField(out, p.task);
  fmt::format_to(it, ",{},{},", FormatStamp(p.begin), p.end ? FormatStamp(*p.end) : "");
  // The time taken is written just for a probe that has an end, in milliseconds with three
  // decimals: 1234567 ns gives 1.235.
  if (p.end) fmt::format_to(it, "{:.3f}", static_cast<double>(p.took.Nanoseconds()) / 1e6);
  out += ',';
  // The order decides: a missing end wins over the flags, and disputed wins over ok, so a disputed
  // probe is not reported as a success even if ok is set.
  out += !p.end ? "unfinished" : p.disputed ? "disputed" : p.ok ? "ok" : "failed";
  out += ',';
  // Matches the last case of the result above, so stage and error are filled in exactly the rows
  // that say "failed". The HTTP code depends on its own value instead and can appear with other
  // results.
  const bool failed = p.end && !p.ok && !p.disputed;
  if (failed) out += StageKey(p.stage);
  out += ',';
  if (p.httpCode != 0) fmt::format_to(it, "{}", p.httpCode);
  out += ',';
  if (failed) csvField(out, p.error);
  out += "\r\n";
  return out;
}

}  // namespace report
