// The analysis: each record to the part that reads it, each settled probe to every part that
// counts it, in one pass.

#include "tools/report/analysis/dns_table.h"
#include "tools/report/analysis/matcher.h"

namespace report {

static_assert(Analyzer::kMaxTasks == ProbeMatcher::kMaxTasks && Analyzer::kMaxId == ProbeMatcher::kMaxId);

struct Analyzer::Parts {
  Parts(const Options& options, std::function<void(const Probe&)> probeSink)
      : counts(options, std::move(probeSink)), matcher(options, runs, counts), dns(options) {}

  // The matcher goes first, so that any probe it still settles for the ending run reaches the
  // counts before the finder's break.
  void endRun() {
    matcher.EndRun();
    counts.finder.Break();
  }

  RunLog runs;
  ProbeCounts counts;
  ProbeMatcher matcher;
  DnsTable dns;
  GapFinder gaps;
};

Analyzer::Analyzer(Options options, std::function<void(const Probe&)> probeSink)
    : parts_(std::make_unique<Parts>(options, std::move(probeSink))) {}

Analyzer::~Analyzer() = default;

void Analyzer::Add(const Record& r) {
  Parts& p = *parts_;
  p.gaps.Record(r.time, r.kind == Kind::Start);
  if (IsProbeKind(r.kind)) {
    p.matcher.Add(r);
    return;
  }
  switch (r.kind) {
    case Kind::Start:
      p.endRun();
      p.runs.Start(r.time);
      return;
    case Kind::WillMake:
      p.runs.Describe(r);
      if (auto itv = platform::ParseDuration(p.runs.Current(r.time).interval); itv.ok()) {
        p.gaps.SetInterval(itv->Nanoseconds() / 1'000'000);
      }
      return;
    case Kind::TaskStart:
      p.runs.Describe(r);
      return;
    case Kind::Resolve:
    case Kind::Direct:
      p.dns.Add(r);
      return;
    case Kind::Certificate:
      p.counts.detail.Certificate(r);
      return;
    default:
      return;
  }
}

Report Analyzer::Finish(const RecordReader& reader, std::vector<std::string> files,
                        std::vector<std::string> warnings) {
  Parts& p = *parts_;
  p.endRun();
  Report r;
  r.files = std::move(files);
  r.warnings = std::move(warnings);
  r.skippedLines = reader.SkippedLines();
  r.records = reader.Records();
  r.skippedRecords = p.matcher.SkippedRecords();
  r.unmatched = p.matcher.Unmatched();
  r.runs = p.runs.Runs();
  p.counts.tally.Fill(r, p.counts.timeLine.Latency());
  r.outages = p.counts.finder.Outages();
  r.degraded = p.counts.finder.Degraded();
  p.gaps.Fill(r);
  p.dns.Fill(r);
  p.counts.timeLine.Fill(r);
  p.counts.detail.Fill(r);
  return r;
}

}  // namespace report
