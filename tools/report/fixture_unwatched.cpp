// The log with time nobody watched: two runs five hours apart, a silent half hour, a clock
// stepped back, and an outage of four causes.

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "tools/probe/messages.h"
#include "tools/report/fixture.h"

namespace report::fixture {

namespace pm = probe::messages;
using platform::Duration;
using platform::log::Level;

namespace {

// Builds a log in memory together with the facts a reader of it should find, then writes it out in
// one go. WriteUnwatched lays out the timeline; Stretch plans each task's probes, adds them to the
// shared Unwatched tallies and queues their lines. The tasks are planned one after the other, so
// AppendTo must follow each stretch to merge their lines by time. Sorting the whole log at once
// would undo the clock step.
constexpr std::string_view kUrl = "\"https://api-gateway.example/api/gateway\"";
// In milliseconds, as Millis is here; Duration counts nanoseconds, hence the factors of 1'000'000
// further down.
constexpr Millis kItv = 2000;

struct Timed {
  Millis t;
  std::string text;
};

// The records of one stretch of a run, both tasks, in the order of their times.
class Stretch {
 public:
  explicit Stretch(Unwatched& u) : u_(u) {}

  // Probes of task `letter` (counted under `limit`) from `from` until `to`, every interval
  // after the last outcome; `index` goes on from where the task was.
  void Task(std::string_view letter, std::string_view limit, Millis from, Millis to, int64_t& index,
            Millis outageAt) {
    // Only the begin has to lie before `to`; the outcome may fall after it. The index also
    // advances on the success path's continue.
    for (Millis t = from; t < to; ++index) {
      const std::string id = fmt::format("{}{}", letter, index);
      Millis took;
      std::string message;
      Level level = Level::Info;
      std::string cause;
      const Millis off = t - outageAt;
      // An outageAt of 0 means no outage. The cause hangs on when the probe begins, so one begun
      // 147 s in still hangs for its full 10 s and ends after the window.
      if (outageAt > 0 && off >= 0 && off < 148'000) {
        level = Level::Error;
        if (off < 30'000) {
          took = 1;
          cause = "connect-refused";
          message = fmt::format(pm::kSendFailed,
                                fmt::format("Get {}: dial tcp 203.0.113.10:443: connect: "
                                            "connection refused",
                                            kUrl));
        } else if (off < 70'000) {
          took = 20;
          cause = "http-status";
          message = fmt::format(pm::kHttpCode, 503, "busy");
        } else if (off < 110'000) {
          took = 10'000;
          cause = "response-timeout";
          message = fmt::format(pm::kSendFailed,
                                fmt::format("Get {}: timeout awaiting response headers", kUrl));
        } else {
          took = 10'000;
          cause = "tls-timeout";
          message =
              fmt::format(pm::kSendFailed, fmt::format("Get {}: TLS handshake timeout", kUrl));
        }
      } else {
        // Distinct tooks from 30 ms to about 80 ms, to the nanosecond.
        const int64_t k = static_cast<int64_t>(u_.tooks.size());
        // 7919 shares no factor with 50'000, so the microseconds repeat only after 50'000
        // successes, far more than this log holds. The k % 997 adds nanoseconds without reaching
        // the next microsecond. For k = 1: 30'000 + 7919 µs and 1 ns, 37.919001 ms.
        const Duration d((30'000 + (k * 7919) % 50'000) * 1000 + k % 997);
        u_.tooks.push_back(d);
        u_.begins.push_back(t);
        // The line's time has whole milliseconds, so 37.919001 ms puts the outcome at t + 37,
        // while the took field keeps the full value.
        took = d.Nanoseconds() / 1'000'000;
        message = fmt::format(pm::kSuccess, "{\"code\":0}");
        lines_.push_back({t, fixture::Line(t, Level::Info, pm::kBegin, {{"id", id}})});
        lines_.push_back({t + took, fixture::Line(t + took, level, message,
                                                  {{"id", id}, {"took", fmt::format("{}", d)}})});
        ++u_.byLimit[std::string(limit)].ok;
        t += took + kItv;
        continue;
      }
      // Task B is planned after A has gone through the whole outage, so the bounds are kept as a
      // minimum and a maximum; 0 stands for not set yet.
      if (u_.outageStart == 0 || t < u_.outageStart) u_.outageStart = t;
      u_.outageEnd = std::max(u_.outageEnd, t + took);
      // A list searched by key keeps the causes in the order they first occur, which a map would
      // not. Task A meets all four in turn; B then only raises the counts.
      auto c = std::find_if(u_.causes.begin(), u_.causes.end(),
                            [&](const auto& p) { return p.first == cause; });
      if (c == u_.causes.end()) {
        u_.causes.emplace_back(cause, 1);
      } else {
        ++c->second;
      }
      ++u_.byLimit[std::string(limit)].failed;
      lines_.push_back({t, fixture::Line(t, Level::Info, pm::kBegin, {{"id", id}})});
      lines_.push_back(
          {t + took,
           fixture::Line(t + took, level, message,
                         {{"id", id}, {"took", fmt::format("{}", Duration(took * 1'000'000))}})});
      t += took + kItv;
    }
  }
  void Record(Millis t, std::string_view message) {
    lines_.push_back({t, fixture::Line(t, Level::Info, message)});
  }
  // The stretch's records in time order; the last record's time.
  Millis AppendTo(std::string& log) {
    // Stable, so records of the same millisecond stay as queued, such as the two task starts at
    // start + 2.
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const auto& a, const auto& b) { return a.t < b.t; });
    for (const auto& l : lines_) log += l.text;
    Millis last = lines_.empty() ? 0 : lines_.back().t;
    lines_.clear();
    return last;
  }

 private:
  Unwatched& u_;
  std::vector<Timed> lines_;
};

}  // namespace

Unwatched WriteUnwatched(const std::string& dir) {
  Unwatched u;
  const Millis start = *ParseStamp("2027-01-04 08:00:00.000");
  const Millis minute = 60'000;
  u.start = start;
  std::string log;
  Stretch s(u);
  int64_t a = 0, b = 0;

  // Run 1: A has the 2-s limit. 08:00 to 08:20, silent to 08:50, on to 09:00.
  s.Record(start, pm::kStart);
  s.Record(start + 1, fmt::format(pm::kWillMake, "GET", "api-gateway.example", "/api/gateway",
                                  Duration(kItv * 1'000'000)));
  s.Record(start + 2, fmt::format(pm::kTaskStart, "A", 2 * platform::Second));
  s.Record(start + 2, fmt::format(pm::kTaskStart, "B", 4 * platform::Second));
  const Millis outageAt = start + 5 * minute;
  s.Task("A", "2s", start + 10, start + 20 * minute, a, outageAt);
  // B starts a second after A, so the two tasks' probes interleave.
  s.Task("B", "4s", start + 1010, start + 20 * minute, b, outageAt);
  const Millis beforeSilence = s.AppendTo(log);
  const Millis afterSilence = start + 50 * minute;
  // a and b carry on, since the process only fell silent and did not restart. A's begin at
  // afterSilence is the first record after the gap.
  s.Task("A", "2s", afterSilence, start + 60 * minute, a, 0);
  s.Task("B", "4s", afterSilence + 1000, start + 60 * minute, b, 0);
  const Millis runEnd = s.AppendTo(log);
  u.gaps.push_back({beforeSilence, afterSilence, GapKind::Silent});

  // Run 2, five hours later: the letters swap their limits. At 16:00 the clock steps back
  // to 15:00, and the run goes on for another half hour.
  const Millis run2 = runEnd + 5 * 60 * minute;
  u.gaps.push_back({runEnd, run2, GapKind::Stopped});
  // A restart numbers the probes from 0 again, so ids such as A0 occur in both runs.
  a = b = 0;
  s.Record(run2, pm::kStart);
  s.Record(run2 + 1, fmt::format(pm::kWillMake, "GET", "api-gateway.example", "/api/gateway",
                                 Duration(kItv * 1'000'000)));
  s.Record(run2 + 2, fmt::format(pm::kTaskStart, "A", 4 * platform::Second));
  s.Record(run2 + 2, fmt::format(pm::kTaskStart, "B", 2 * platform::Second));
  // Counts are kept by limit, not by letter: "4s" joins B of the first run with A of this one.
  s.Task("A", "4s", run2 + 10, run2 + 120 * minute, a, 0);
  s.Task("B", "2s", run2 + 1010, run2 + 120 * minute, b, 0);
  const Millis beforeStep = s.AppendTo(log);
  // Counted from the last record written, so the step is exactly one hour. The next half hour
  // repeats times already in the log, but with new ids.
  const Millis afterStep = beforeStep - 60 * minute;
  s.Task("A", "4s", afterStep, afterStep + 30 * minute, a, 0);
  s.Task("B", "2s", afterStep + 1000, afterStep + 30 * minute, b, 0);
  s.AppendTo(log);
  // The earlier time goes first, although in the log beforeStep comes before afterStep.
  u.gaps.push_back({afterStep, beforeStep, GapKind::Clock});

  auto f = platform::fs::File::Open(dir + "/dravlik.log",
                                    platform::fs::OpenFlags::WriteOnly |
                                        platform::fs::OpenFlags::Create |
                                        platform::fs::OpenFlags::Truncate,
                                    0644);
  if (!f.ok() || f->Write(log).err) throw std::runtime_error("fixture: cannot write " + dir);
  return u;
}

}  // namespace report::fixture
