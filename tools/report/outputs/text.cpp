// The text report.

#include <iterator>

#include <fmt/format.h>

#include "platform/format/format.h"
#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/labels.h"
#include "tools/report/outputs/outputs.h"

namespace report {

using platform::Duration;

namespace {

// The leading comma lets callers put the result straight before a closing parenthesis: 2 gives ",
// 2 disputed", and 0 gives nothing, so the sentence still reads well.
std::string disputedText(const Counts& c) {
  return c.disputed > 0 ? fmt::format(", {} disputed", c.disputed) : std::string();
}

// A text from the log made safe for a terminal: control characters (C0, DEL and the C1 ones
// in their UTF-8 form) are shown as escapes, never written raw.
std::string visible(std::string_view s) {
  // Bytes are handled one at a time, and whatever matches no escape is copied through, so ordinary
  // UTF-8 text keeps its bytes.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the "below 0x20" test,
    // which would escape every non-ASCII letter.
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
  // The cut comes before the escaping, so an escape is never split. The limit therefore counts
  // bytes of the input, and the result can be longer than n. A text of exactly n bytes gets no
  // dots.
  std::string out = visible(s.substr(0, n));
  if (s.size() > n) out += "...";
  return out;
}

// Shared by the outage and degraded tables. The heading is written even for an empty list, so
// callers check first. The columns of 23 fit a full stamp such as "2026-12-15 10:00:06.000".
void intervals(std::string& out, const std::vector<Interval>& list) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {:>6}  {:>6}  {}\n", "start", "end", "duration",
                 "probes", "failed", "cause");
  for (const Interval& iv : list) {
    fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {:>6}  {:>6}  {} (tasks {})\n",
                   FormatStamp(iv.start), FormatStamp(iv.end), FormatMillis(iv.end - iv.start),
                   iv.probes, iv.failed, CauseText(iv.cause, iv.causeCode), shorten(iv.tasks));
    if (!iv.example.empty()) fmt::format_to(it, "      e.g. {}\n", shorten(iv.example));
    // A single cause is already in the row above, so the breakdown is written only from two causes
    // on.
    if (iv.causes.size() > 1) {
      out += "      causes in order:";
      for (const CauseCount& c : iv.causes) {
        // Dropping 11 characters removes the date and the space after it: "2026-12-15
        // 10:00:06.000" becomes "10:00:06.000".
        fmt::format_to(it, " {} x {} ({} .. {});", CauseText(c.stage, c.code), c.count,
                       FormatStamp(c.first).substr(11), FormatStamp(c.last).substr(11));
      }
      // Each cause ends with a semicolon; the last one is overwritten by the line's newline. The
      // list holds at least two causes here, so the last character is that semicolon.
      out.back() = '\n';
    }
  }
}

void coverage(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  const Coverage& c = r.coverage;
  fmt::format_to(it,
                 "monitored: {} of the span ({} not monitored); availability over monitored "
                 "time: {}\n",
                 RatioText(c.Ratio()), FormatMillis(c.notMonitoredMs),
                 MonitoredAvailabilityText(c));
  fmt::format_to(it, "  ({})\n", kSilentRule);
  // With no gaps the section ends after the ratio and the rule, without a table heading.
  if (c.gaps.empty()) return;
  fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {}\n", "not monitored from", "to", "duration",
                 "why");
  for (const Gap& g : c.gaps) {
    fmt::format_to(it, "  {:<23}  {:<23}  {:>9}  {}\n", FormatStamp(g.start), FormatStamp(g.end),
                   FormatMillis(g.end - g.start), GapKindName(g.why));
  }
}

void header(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "dravlik-report: {} file{}, {} records\n", r.files.size(),
                 r.files.size() == 1 ? "" : "s", r.records);
  // Only the first stamp is tested, and the last one is then read too, so a report must set both
  // or neither.
  if (!r.first) {
    out += "no probes found\n";
  } else {
    fmt::format_to(it, "span: {} .. {} ({})\n", FormatStamp(*r.first), FormatStamp(*r.last),
                   FormatMillis(*r.last - *r.first));
  }
}

void runs(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\nruns: {}\n", r.runs.size());
  for (const RunInfo& run : r.runs) {
    std::string tasks;
    for (const auto& [letter, dial] : run.tasks) {
      // The separator depends on what has been collected so far: the first task gets none, later
      // ones get a comma.
      tasks += fmt::format("{}task {} ({} dial timeout)", tasks.empty() ? "" : ", ",
                           visible(letter), visible(dial));
    }
    // Fields the log did not supply are shown as "?", so the line keeps its shape. Method,
    // address, interval and tasks are log text and go through visible().
    fmt::format_to(it, "  {}{}  {} {} every {}; {}; {} probes, {} unfinished{}\n",
                   FormatStamp(run.start), run.startSeen ? "" : " (start not in the log)",
                   run.method.empty() ? "?" : visible(run.method),
                   run.url.empty() ? "?" : visible(run.url),
                   run.interval.empty() ? "?" : visible(run.interval),
                   tasks.empty() ? "no task records" : tasks, run.probes, run.unfinished,
                   run.disputed > 0 ? fmt::format(", {} disputed", run.disputed) : "");
  }
}

// The availability by day over a span of more than two days, by hour over one of more than
// three hours.
void periods(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  // Needs both stamps set; availability() returns before this call when there is no first probe.
  // The limits are strict: a span of exactly 48 hours is listed by hour, and one of exactly 3
  // hours gets no list.
  if (*r.last - *r.first > 2 * 24 * kHourMs) {
    out += "  by day:\n";
    for (const Period& p : r.days) {
      // The first 10 characters of a stamp are the date.
      fmt::format_to(it, "    {}  {:>8}  {:>7} probes\n", FormatStamp(p.start).substr(0, 10),
                     PercentText(p.counts), p.counts.Finished());
    }
  } else if (*r.last - *r.first > 3 * kHourMs) {
    out += "  by hour:\n";
    for (const Period& p : r.hours) {
      // 16 characters keep the stamp down to the minutes, as in "2026-12-15 10:00".
      fmt::format_to(it, "    {}  {:>8}  {:>7} probes\n", FormatStamp(p.start).substr(0, 16),
                     PercentText(p.counts), p.counts.Finished());
    }
  }
}

void availability(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\navailability: {} ({} of {} finished probes succeeded; {} unfinished{})\n",
                 PercentText(r.total), r.total.ok, r.total.Finished(), r.total.unfinished,
                 disputedText(r.total));
  for (const auto& [task, c] : r.tasks) {
    fmt::format_to(it, "  {}: {} ({} of {}; {} failed, {} unfinished{})\n", visible(TaskText(task)),
                   PercentText(c), c.ok, c.Finished(), c.failed, c.unfinished, disputedText(c));
  }
  // The counts above only mention disputed probes; the explanation is added once, for the total.
  if (r.total.disputed > 0) {
    fmt::format_to(it,
                   "  {} disputed: more than one outcome for one probe (a reply body that "
                   "holds lines like records), counted neither as success nor as failure\n",
                   r.total.disputed);
  }
  // Without a first probe there is no span, and periods() would dereference an unset stamp.
  if (!r.first) return;
  coverage(out, r);
  periods(out, r);
}

void latency(std::string& out, const Report& r) {
  // Percentiles and a maximum mean nothing without a sample, so one line replaces them.
  if (r.latencyCount == 0) {
    out += "\nlatency: no successful probes\n";
    return;
  }
  fmt::format_to(std::back_inserter(out),
                 "\nlatency of {} successful probes: p50 {}  p90 {}  p99 {}  max {}\n"
                 "  (percentiles: {})\n",
                 r.latencyCount, r.p50, r.p90, r.p99, FourDigits(r.max), PercentileRule());
}

void outages(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\noutages: {}\n", r.outages.size());
  // The count is printed in any case; a null result leaves out both the "longest" line and the
  // table. The table still lists the longest outage among the others.
  if (const Interval* longest = Longest(r.outages)) {
    fmt::format_to(it, "  longest: {} from {} to {}, {}\n",
                   FormatMillis(longest->end - longest->start), FormatStamp(longest->start),
                   FormatStamp(longest->end), CauseText(longest->cause, longest->causeCode));
    intervals(out, r.outages);
  }
  fmt::format_to(it, "\ndegraded (some probes failed): {}\n", r.degraded.size());
  if (!r.degraded.empty()) intervals(out, r.degraded);
}

void stages(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  // The heading's figure is the report's own total of failed probes, not a sum over the stages
  // listed below.
  fmt::format_to(it, "\nfailures by stage: {}\n", r.total.failed);
  for (const StageCount& s : r.stages) {
    fmt::format_to(it, "  {:<32} {:>8}\n", CauseText(s.stage, s.httpCode), s.count);
    for (const auto& [text, count] : s.examples) {
      fmt::format_to(it, "      {} x {}\n", count, shorten(text));
    }
  }
}

void nameResolution(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\nname resolution: {}\n",
                 r.dns.empty() ? "no records"
                               : fmt::format("{} kind{} of record", r.dns.size(),
                                             r.dns.size() == 1 ? "" : "s"));
  for (const DnsEntry& e : r.dns) {
    // The line is left open here, since a repeat count may follow before the newline. The path
    // "direct" is tested before the success flag, so such an entry reads "(an IP address)"
    // whatever its flag says.
    fmt::format_to(it, "  {}  {} {} {}: {}", FormatStamp(e.first), shorten(e.host), shorten(e.path),
                   e.path == "direct" ? "(an IP address)" : (e.ok ? "success" : "failed"),
                   shorten(e.detail));
    // An entry seen once already shows its only stamp; from two on, the count and the last stamp
    // are added.
    if (e.count > 1) fmt::format_to(it, "  ({} times, last {})", e.count, FormatStamp(e.last));
    out += '\n';
  }
}

// What the report left out or could not match, then its notes and warnings.
void footer(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  if (r.skippedLines > 0) {
    fmt::format_to(it, "\nskipped {} lines that are not log records\n", r.skippedLines);
  }
  // The limits are printed from the analyzer's own constants, so the text follows when they
  // change.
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
  for (const std::string& n : r.notes) fmt::format_to(it, "note: {}\n", n);
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}\n", w);
}

}  // namespace

// Builds the whole report in one string: each section function appends its part and changes
// nothing in the report. The calls fix the order the reader sees, and the main sections open with
// their own blank line, so moving a call moves its spacing too. A report without probes passes
// through the same calls; the sections themselves leave out what needs a span or a sample.
std::string RenderText(const Report& r) {
  std::string out;
  header(out, r);
  runs(out, r);
  availability(out, r);
  latency(out, r);
  outages(out, r);
  stages(out, r);
  nameResolution(out, r);
  DetailText(out, r);
  footer(out, r);
  return out;
}

}  // namespace report
