/*
 * Writes a repeatable set of probe logs and returns a tally of the outcomes, files and outages put
 * into them. Write hands its options to Sim, which plays one or two probe runs in simulated time,
 * taking the earliest pending event of two tasks on each turn. When a request begins, Sim logs the
 * name lookup and gets the outcome from Planner, then logs that outcome once its planned time is
 * reached. Records collect in the LogFiles buffer, which reaches disk on rotation and at the end.
 * Planner and Sim share one Random, so adding or reordering a draw changes the rest of the log.
 */
#include "tools/report/fixture.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "pkg/util/dnscache/texts.h"
#include "pkg/util/logger/logger.h"
#include "platform/fs/fs.h"
#include "platform/gzip/gzip.h"
#include "tools/probe/messages.h"

namespace report::fixture {

namespace fs = platform::fs;
namespace pm = probe::messages;
namespace dt = dnscache::texts;
using platform::log::Fields;
using platform::log::Level;

namespace {

constexpr std::string_view kHost = "api-gateway.example";
constexpr std::string_view kUrl = "\"https://api-gateway.example/api/gateway\"";
constexpr std::string_view kAddresses = "[203.0.113.10 203.0.113.11]";

// Replaces any file already at the path. A failed open or write throws, so no tally is returned
// for a log that could not be written.
void writeFile(const std::string& path, std::string_view content) {
  auto f = fs::File::Open(
      path, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
  if (!f.ok() || f->Write(content).err) throw std::runtime_error("fixture: cannot write " + path);
}

// A planned outcome: the message, its level, the time taken and the stage it counts under.
struct Planned {
  // Stays Info for a success; the failure branches of Plan() set Error.
  Level level = Level::Info;
  std::string message;
  Millis took = 0;
  // Also the key under which Sim counts the failure, so a failure planned without a stage would be
  // tallied as ok.
  std::string stage;  // empty: success
};

// The failures sprinkled one at a time over the first run, one of each kind. The texts are
// those our HTTP client, dialer and resolver produce (see their tests).
struct Single {
  // Picks the message template in Plan(); a value other than init, receive or code is treated as
  // send.
  std::string_view kind;  // "send", "init", "receive", "code"
  std::string_view text;
  std::string_view stage;
  Millis took;
};
// The order here is the order in the log. Entry n, counted from 0, is due from 1,100,000 + n *
// 90,000 ms into the run, so the last of the 14 needs a first run longer than 2,270 seconds.
constexpr Single kSingles[] = {
    {"send", "dial tcp 203.0.113.10:443: i/o timeout", "connect-timeout", 2001},
    {"send", "proxyconnect tcp: proxy answered 407 Proxy Authentication Required", "proxy", 12},
    {"send", "tls: certificate verify failed: unable to get local issuer certificate",
     "certificate", 25},
    {"send", "tls: handshake: unexpected EOF", "tls", 18},
    {"send", "timeout writing request", "send", 10000},
    {"send", "timeout awaiting response headers", "response-timeout", 10000},
    {"send", "unexpected EOF", "response", 40},
    {"receive", "timeout reading body", "body", 10000},
    {"send", "stopped after 10 redirects", "redirects", 300},
    {"init", "invalid method \"G T\"", "request", 0},
    {"send", "http dns get abnormal status: 404, content: no such name", "http-dns", 30},
    {"code", "not found", "http-status-404", 35},
    {"send", "dial tcp 203.0.113.10:443: connect: network is unreachable", "connect-failed", 1},
    {"send", "something nobody expected happened", "other", 5},
};

// A xorshift generator: the same log every time.
struct Random {
  // Must not start at zero: shifting and xoring zero gives zero again, and the sequence would
  // never leave it.
  uint64_t state = 88172645463325252ull;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// The log files as the probe's writer leaves them: records appended to dravlik.log, which is
// renamed after the time of the record that would take it past the rotation size.
class LogFiles {
 public:
  LogFiles(std::string dir, const Options& o, Tally& t) : dir_(std::move(dir)), o_(o), t_(t) {}

  // Rotates before appending, so a record is not split between files. With a limit of 1000 and 900
  // bytes buffered, a 150-byte line goes to the next file. The check for an empty buffer lets a
  // line longer than the limit have a file to itself instead of rotating out an empty one.
  void Emit(Millis t, Level level, std::string_view message, const Fields& fields = {}) {
    std::string line = Line(t, level, message, fields);
    if (buf_.size() + line.size() > o_.fileBytes && !buf_.empty()) rotate(t);
    Append(line);
  }

  // Adds text without checking the rotation size, so raw lines stay in the current file even when
  // they take it past the limit.
  void Append(std::string_view line) {
    if (lf_) {
      std::string copy(line);
      // After an erase, the position rests on the line feed that moved up, and the search goes on
      // from there. Line breaks inside multi-line messages are converted too; a carriage return
      // with no line feed after it stays.
      size_t at = 0;
      while ((at = copy.find("\r\n", at)) != std::string::npos) copy.erase(at, 1);
      buf_ += copy;
    } else {
      buf_ += line;
    }
  }

  // Writes what is not written yet as `name`.
  void Flush(const std::string& name) {
    writeFile(Path(name), buf_);
    // Counted after line-end conversion and before any compression, so the total is of plain log
    // bytes.
    t_.bytes += static_cast<int64_t>(buf_.size());
    t_.files.push_back(name);
    buf_.clear();
  }

  std::string Path(const std::string& name) const {
    return (std::filesystem::path(dir_) / name).generic_string();
  }

 private:
  // Takes the time of the record about to be added, not of the last one in the closed file. The
  // separators at positions 10, 13 and 16 are replaced to keep spaces and colons out of the name:
  // 2026-12-15 10:00:00.000 gives dravlik-2026-12-15T10-00-00.000.log.
  void rotate(Millis t) {
    std::string stamp = FormatStamp(t);
    stamp[10] = 'T';
    stamp[13] = '-';
    stamp[16] = '-';
    std::string name = "dravlik-" + stamp + ".log";
    Flush(name);
    // The second file is written with LF line ends alone.
    lf_ = o_.scenario && t_.files.size() == 1;
  }

  std::string dir_;
  const Options& o_;
  Tally& t_;
  // Content of the file being built; nothing of it is on disk until Flush().
  std::string buf_;
  // True only while the second file is being filled: the first rotation leaves one finished file
  // and sets it, the next leaves two and clears it.
  bool lf_ = false;
};

// What each request ends in: outages, the scenario's failures and successes.
class Planner {
 public:
  Planner(const Options& o, Tally& t, Random& random) : o_(o), t_(t), random_(random) {}

  // The outcome of task `letter`'s request number `index`, `off` into the run.
  Planned Plan(std::string_view letter, int64_t index, Millis off, bool first) {
    Planned p;
    std::string fail;
    bool refused = false;
    // Windows include their start and exclude their end, measured from the start of the run to the
    // beginning of the request. They apply to the first run only, with or without the scenario,
    // and take precedence over the scenario's other failures.
    for (const auto& [from, to] : o_.outages) {
      refused = refused || (first && off >= from && off < to);
    }
    // The scenario's own outage: five minutes in, for a minute.
    refused = refused || (o_.scenario && first && off >= 300'000 && off < 360'000);
    if (refused) {
      fail = "dial tcp 203.0.113.10:443: connect: connection refused";
      p.stage = "connect-refused";
      p.took = 1 + static_cast<Millis>(random_.Next() % 3);
    } else if (o_.scenario && first) {
      // Task B alone gets handshake timeouts, from 600 to 630 seconds into the run, lasting 2000
      // to 2004 ms.
      if (letter == "B" && off >= 600'000 && off < 630'000) {
        fail = "TLS handshake timeout";
        p.stage = "tls-timeout";
        p.took = 2000 + static_cast<Millis>(random_.Next() % 5);
      } else if (letter == "A" && off >= 900'000 && off < 960'000 && index % 2 == 0) {
        // The even-numbered requests of task A fail in this minute and the odd ones fall through
        // to the later branches, so failures and successes alternate. The body spans several
        // lines, hence the multi-line count.
        p.level = Level::Error;
        p.message = fmt::format(pm::kHttpCode, 503, "<html>\r\n<body>busy</body>\r\n</html>");
        p.stage = "http-status-503";
        p.took = 40;
        ++t_.multiLineRecords;
        return p;
      } else if (letter == "A" && nextSingle_ < std::size(kSingles) &&
                 off >= 1'100'000 + static_cast<Millis>(nextSingle_) * 90'000) {
        // The index advances only when an entry is used, so one that falls due during an outage is
        // postponed to task A's next free request, not lost.
        const Single& s = kSingles[nextSingle_++];
        p.level = Level::Error;
        p.stage = s.stage;
        p.took = s.took;
        if (s.kind == "init") {
          p.message = fmt::format(pm::kInitFailed, s.text);
        } else if (s.kind == "receive") {
          p.message = fmt::format(pm::kReceiveFailed, s.text);
        } else if (s.kind == "code") {
          p.message = fmt::format(pm::kHttpCode, 404, s.text);
        } else {
          // Send failures wrap the cause in the request's method and URL; the other kinds put
          // their text straight into the template.
          p.message = fmt::format(pm::kSendFailed, fmt::format("Get {}: {}", kUrl, s.text));
        }
        return p;
      }
    } else if (o_.scenario && off < 40'000) {
      // The second run opens with 40 seconds of failed lookups. Sim::run() tests the same window
      // to log the resolver warnings, so the two conditions must change together.
      fail = fmt::format("lookup ip addr failed: lookup {}: i/o timeout", kHost);
      p.stage = "std-dns";
      p.took = 3005;
    }
    if (!fail.empty()) {
      p.level = Level::Error;
      p.message = fmt::format(pm::kSendFailed, fmt::format("Get {}: {}", kUrl, fail));
      return p;
    }
    // Successes usually take 20 to 59 ms. About one in a hundred is slow instead, at 300 to 1499
    // ms, which costs a third draw from the generator.
    p.took = 20 + static_cast<Millis>(random_.Next() % 40);
    if (random_.Next() % 100 == 0) p.took = 300 + static_cast<Millis>(random_.Next() % 1200);
    // Requests 39, 79 and so on of a task get a body spread over several lines, so their record
    // spans more than one line.
    if (index % 40 == 39) {
      p.message = fmt::format(pm::kSuccess, "{\r\n  \"code\": 0,\r\n  \"msg\": \"ok\"\r\n}");
      ++t_.multiLineRecords;
    } else {
      p.message = fmt::format(
          pm::kSuccess,
          fmt::format("{{\"code\":0,\"msg\":\"ok\",\"data\":{{\"ts\":{}}}}}", 1765792800 + index));
    }
    return p;
  }

 private:
  const Options& o_;
  Tally& t_;
  Random& random_;
  // Next unused entry of kSingles; it reaches the table's size when they have all been used.
  size_t nextSingle_ = 0;
};

// Owns the options, the tally and the generator that LogFiles and Planner refer to. Those two hold
// references into this object, so a copied Sim would still point at the original's members.
class Sim {
 public:
  Sim(std::string dir, Options o) : o_(o), log_(std::move(dir), o_, t_) {}

  Tally Run() {
    Millis start = o_.start != 0 ? o_.start : *ParseStamp("2026-12-15 10:00:00.000");
    run(start, o_.runSeconds * 1000, true);
    // The second run begins five minutes after the first one's nominal end, leaving a gap in the
    // log.
    Millis second = start + o_.runSeconds * 1000 + 5 * 60'000;
    if (o_.scenario && o_.secondRunSeconds > 0) run(second, o_.secondRunSeconds * 1000, false);
    log_.Flush("dravlik.log");
    // Compresses the oldest rotated files first, as the list is in writing order. The last entry,
    // dravlik.log, is left out: with three files, at most two are compressed, whatever gzBackups
    // asks for.
    for (int i = 0; i < o_.gzBackups && i < static_cast<int>(t_.files.size()) - 1; ++i) {
      std::string src = log_.Path(t_.files[i]);
      Gzip(src, src + ".gz");
      // Gzip() removes the plain file, so the tally must carry the new name.
      t_.files[i] += ".gz";
    }
    return t_;
  }

 private:
  struct Task {
    std::string letter;
    Millis dial;
    // When the next request begins; read only while none is in flight. During a request, outcomeAt
    // is the task's pending event instead.
    Millis next;
    int64_t index = 0;
    bool inFlight = false;
    Millis outcomeAt = 0;
    std::string id;
    Planned planned;
    bool done = false;
    bool resolvedHere = false;    // this probe's dial resolved the name
    // Empty at the start of a run, as the tasks are created anew, so the first certificate seen in
    // a run is recorded again.
    std::string lastCertificate;  // sha256 of the one it recorded last
  };

  // The certificate records and the outcome's detail fields, before the outcome at `when`.
  void detail(Task& task, const Planned& p, Millis when, bool first, Fields& fields) {
    DetailPlan plan{p.stage,           p.took, task.index,
                    task.resolvedHere, !first, first ? "203.0.113.10:443" : "203.0.113.11:443"};
    AddDetail(fields, plan);
    if (!HandshakeSawCertificate(plan)) return;
    // The log's times stand for UTC here.
    auto utc = [](Millis t) {
      std::string s = FormatStamp(t).substr(0, 19);
      s[10] = 'T';
      return s + "Z";
    };
    // Validity dates hang on the start of the first run, even during the second, so the same
    // certificate keeps the same dates in both.
    const Millis start = o_.start != 0 ? o_.start : *ParseStamp("2026-12-15 10:00:00.000");
    FixtureCertificate c;
    if (p.stage == "certificate") {
      c = {"CN=api-gateway.example",  "CN=Intercepting Proxy CA", "01",
           utc(start - kDayMs),       utc(start + 365 * kDayMs),  std::string(64, 'b'),
           utc(start + 365 * kDayMs), "CN=api-gateway.example",   0};
    } else {
      c = {"CN=api-gateway.example", "CN=Example Issuing CA,O=Example", "0A1B2C3D",
           utc(start - 80 * kDayMs), utc(start + 10 * kDayMs),          std::string(64, 'a'),
           utc(start + 10 * kDayMs), "CN=api-gateway.example",          0};
    }
    // A task records a certificate only when it differs from its previous one. One intercepted
    // handshake therefore yields two records: the strange certificate, then the usual one when it
    // is next seen.
    if (c.sha256 == task.lastCertificate) return;
    task.lastCertificate = c.sha256;
    log_.Emit(when, Level::Info, CertificateMessage(c), {{"id", task.id}});
  }

  void run(Millis start, Millis length, bool first) {
    ++t_.runs;
    log_.Emit(start, Level::Info, pm::kStart);
    log_.Emit(start + 1, Level::Info,
              fmt::format(pm::kWillMake, "GET", kHost, "/api/gateway", 2 * platform::Second));
    std::vector<Task> tasks = {{"A", 4000, start + 2}, {"B", 2000, start + 3}};
    log_.Emit(start + 2, Level::Info, fmt::format(pm::kTaskStart, "A", 4 * platform::Second));
    log_.Emit(start + 2, Level::Info, fmt::format(pm::kTaskStart, "B", 2 * platform::Second));
    // Shared by both tasks: the first successful lookup of a run is logged as a resolve, and later
    // requests log a cache load.
    bool resolved = false;
    bool garbage = false;
    // Handles one event per turn, either a request's begin or its outcome. Choosing the earliest
    // keeps the records in time order although the tasks overlap; on a tie the strict comparison
    // favours task A.
    for (;;) {
      Task* next = nullptr;
      Millis when = 0;
      for (Task& task : tasks) {
        if (task.done) continue;
        Millis t = task.inFlight ? task.outcomeAt : task.next;
        if (next == nullptr || t < when) {
          next = &task;
          when = t;
        }
      }
      if (next == nullptr) break;
      Task& task = *next;
      Millis off = when - start;
      if (!task.inFlight) {
        task.id = fmt::format("{}{}", task.letter, task.index);
        // The run's length is checked only when a request would begin, so one already in flight
        // still gets its outcome logged after that point.
        if (off >= length) {
          task.done = true;
          // The process is killed while task A's last request runs: no outcome is written.
          if (o_.scenario && first && task.letter == "A") {
            log_.Emit(when, Level::Info, pm::kBegin, {{"id", task.id}});
            ++t_.tasks[task.letter].unfinished;
          }
          continue;
        }
        log_.Emit(when, Level::Info, pm::kBegin, {{"id", task.id}});
        task.resolvedHere = false;
        if (o_.scenario && first && !garbage && off >= 1'500'000) {
          garbage = true;
          log_.Append("### link maintenance by the network team\r\n");
          log_.Append("\x01\x02 binary junk\r\n");
          log_.Append("\r\n");
          t_.garbageLines += 3;
        }
        // While this holds, resolved stays false, so the first request after the 40 seconds logs a
        // fresh resolve.
        bool dnsDown = o_.scenario && !first && off < 40'000;
        if (dnsDown) {
          log_.Emit(
              when, Level::Warning,
              fmt::format(dt::kResolveFailed, kHost, dt::kByHttpDns,
                          fmt::format("request http dns failed: Get "
                                      "\"http://119.29.29.29/d?dn={}\": dial tcp 119.29.29.29:80: "
                                      "i/o timeout",
                                      kHost)));
          log_.Emit(
              when, Level::Warning,
              fmt::format(dt::kResolveFailed, kHost, dt::kByStdDns,
                          fmt::format("lookup ip addr failed: lookup {}: i/o timeout", kHost)));
        } else if (!resolved) {
          resolved = true;
          task.resolvedHere = true;
          log_.Emit(when, Level::Info,
                    fmt::format(dt::kResolveSuccess, kHost, first ? dt::kByHttpDns : dt::kByStdDns,
                                kAddresses));
        } else {
          log_.Emit(when, Level::Debug, fmt::format(dt::kCacheLoad, kHost, kAddresses));
        }
        // The outcome is fixed by the time the request begins, so a request started just before an
        // outage can still succeed inside it.
        task.planned = planner_.Plan(task.letter, task.index, off, first);
        task.inFlight = true;
        task.outcomeAt = when + task.planned.took;
        continue;
      }
      const Planned& p = task.planned;
      // The planned time is in milliseconds and Duration counts nanoseconds, hence the factor of a
      // million.
      Fields fields = {{"id", task.id},
                       {"took", fmt::format("{}", platform::Duration(p.took * 1'000'000))}};
      // Must come before the outcome is emitted: it extends that record's fields and may write a
      // certificate record ahead of it.
      if (o_.detail) detail(task, p, when, first, fields);
      log_.Emit(when, p.level, p.message, fields);
      Counts& c = t_.tasks[task.letter];
      if (p.stage.empty()) {
        ++c.ok;
      } else {
        ++c.failed;
        ++t_.failedByStage[p.stage];
      }
      task.inFlight = false;
      // Raised only after the outcome, so the begin and outcome records of a request share one id,
      // such as A7.
      ++task.index;
      // The pause runs from the outcome, not the beginning, so slow requests push later ones back.
      // The 0 to 6 ms of jitter is drawn after the draws Plan() made for this request.
      task.next = when + 2000 + static_cast<Millis>(random_.Next() % 7);
    }
    if (first && o_.scenario) {
      // These bounds repeat the windows coded in Planner::Plan() as absolute times and must be
      // kept equal to them.
      t_.outage1Start = start + 300'000;
      t_.outage1End = start + 360'000;
    } else if (o_.scenario) {
      t_.outage2Start = start;
      t_.outage2End = start + 40'000;
    }
  }

  Options o_;
  Tally t_;
  LogFiles log_;
  Random random_;
  Planner planner_{o_, t_, random_};
};

}  // namespace

// Treats the count as wall-clock time with no time zone applied. Flooring to days rounds towards
// the past, so times before 1970 also get the right date and a non-negative time of day.
std::string Line(Millis t, Level level, std::string_view message, const Fields& fields) {
  // The calendar of the wall-clock count, any of the log's years (0000 to 9999) included.
  namespace ch = std::chrono;
  const ch::sys_time<ch::milliseconds> at{ch::milliseconds(t)};
  const ch::sys_days day = ch::floor<ch::days>(at);
  const ch::year_month_day date{day};
  const ch::hh_mm_ss<ch::milliseconds> clock{at - day};
  platform::CivilTime c;
  c.year = static_cast<int>(date.year());
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  // The remainder below a second is in milliseconds: 250 becomes 250,000,000 ns.
  c.nanosecond = static_cast<int>(clock.subseconds().count()) * 1'000'000;
  std::string out;
  logger::AppendLine(out, c, level, message, fields);
  return out;
}

// Parses text such as a=1,b into fields: a gets 1, and b, having no equals sign, gets an empty
// value. Only the first equals sign splits a pair, so values may contain more, but a comma always
// ends one. A repeated key keeps its last value.
Fields FieldsOf(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    std::string_view pair = text.substr(0, text.find(','));
    size_t eq = pair.find('=');
    out.insert_or_assign(std::string(pair.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : std::string(pair.substr(eq + 1)));
    // Skips the pair and its comma; the minimum covers the last pair, which has no comma after it.
    text.remove_prefix(std::min(text.size(), pair.size() + 1));
  }
  return out;
}

// A new Sim per call restarts the generator from its fixed seed, so earlier calls do not affect
// the draws.
Tally Write(const std::string& dir, const Options& options) { return Sim(dir, options).Run(); }

void Gzip(const std::string& src, const std::string& dst) {
  auto in = fs::File::Open(src, fs::OpenFlags::ReadOnly, 0);
  if (!in.ok()) throw std::runtime_error("fixture: cannot read " + src);
  auto out = fs::File::Open(
      dst, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
  // The explicit close reports errors that appear only when the output is finished. The source is
  // removed after this check, so a failure throws with the plain log still in place.
  if (!out.ok() || platform::gzip::CompressFile(*in, *out) || out->Close()) {
    throw std::runtime_error("fixture: cannot write " + dst);
  }
  (void)fs::Remove(src);
}

}  // namespace report::fixture
