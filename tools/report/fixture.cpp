/*
 * Writes made-up client logs to disk and returns a tally of what went into them, so a reader of
 * such logs can be checked against known counts. Write gives a directory and options to a
 * simulator that steps two periodic tasks through simulated time, formats each record with Line
 * and cuts the text into files by size. The tally is updated by the same code that makes the
 * records, so both follow one set of decisions. Random draws start from a fixed seed, so equal
 * options give equal logs. WriteFleet repeats this for machines in several time zones and returns
 * one folder-and-offset argument per machine.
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
// The quotes belong to the text: failure messages read Get, the quoted URL, a colon and the cause.
constexpr std::string_view kUrl = "\"https://api-gateway.example/api/gateway\"";
constexpr std::string_view kAddresses = "[203.0.113.10 203.0.113.11]";

// Truncate replaces a file left from an earlier call. A failure throws, so flush does not count a
// file it could not write.
void writeFile(const std::string& path, std::string_view content) {
  auto f = fs::File::Open(
      path, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
  if (!f.ok() || f->Write(content).err) throw std::runtime_error("fixture: cannot write " + path);
}

// A planned outcome: the message, its level, the time taken and the stage it counts under.
struct Planned {
  Level level = Level::Info;
  std::string message;
  // In milliseconds. Zero is valid and puts the outcome at the same time as the begin record.
  Millis took = 0;
  std::string stage;  // empty: success
};

// The failures sprinkled one at a time over the first run, one of each kind. The texts are
// those our HTTP client, dialer and resolver produce (see their tests).
struct Single {
  // Picks the message template in plan; a value other than "init", "receive" or "code" is worded
  // as a send failure.
  std::string_view kind;  // "send", "init", "receive", "code"
  std::string_view text;
  std::string_view stage;
  Millis took;
};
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

// Good for one Run: the tally, the buffer, the random state and the position in kSingles carry
// over from the first run to the second and are not reset.
class Sim {
 public:
  Sim(std::string dir, Options o) : dir_(std::move(dir)), o_(o) {}

  Tally Run() {
    Millis start = o_.start != 0 ? o_.start : *ParseStamp("2026-12-15 10:00:00.000");
    run(start, o_.runSeconds * 1000, true);
    // Five silent minutes separate the runs. Nothing is flushed between them, so one file can hold
    // the end of the first run and the start of the second.
    Millis second = start + o_.runSeconds * 1000 + 5 * 60'000;
    if (o_.scenario && o_.secondRunSeconds > 0) run(second, o_.secondRunSeconds * 1000, false);
    flush("dravlik.log");
    // Compresses the oldest files first. The bound of size minus one leaves out the last entry,
    // the current log, even when gzBackups is larger.
    for (int i = 0; i < o_.gzBackups && i < static_cast<int>(t_.files.size()) - 1; ++i) {
      std::string src = (std::filesystem::path(dir_) / t_.files[i]).generic_string();
      Gzip(src, src + ".gz");
      // Gzip replaced the file on disk, so the tally's name must follow.
      t_.files[i] += ".gz";
    }
    return t_;
  }

 private:
  // A task alternates between waiting, when its next event is at next, and inFlight, when it is at
  // outcomeAt. The outcome is planned at the start of the request and held in planned until its
  // time comes.
  struct Task {
    std::string letter;
    Millis dial;
    Millis next;
    int64_t index = 0;
    bool inFlight = false;
    Millis outcomeAt = 0;
    std::string id;
    Planned planned;
    bool done = false;
  };

  // A xorshift generator. Each draw changes all later ones, so adding or reordering calls alters
  // the rest of the log for the same options.
  uint64_t rand() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
  }

  // Rotates before a record that would pass fileBytes, so no record is split across files. A
  // record larger than the limit still goes into an empty buffer instead of producing an empty
  // file first.
  void emit(Millis t, Level level, std::string_view message, const Fields& fields = {}) {
    std::string line = Line(t, level, message, fields);
    if (buf_.size() + line.size() > o_.fileBytes && !buf_.empty()) rotate(t);
    append(line);
  }

  void append(std::string_view line) {
    if (lf_) {
      std::string copy(line);
      // After the erase, at points to the line feed, so the search goes on from there. This also
      // changes line ends inside a multi-line message.
      size_t at = 0;
      while ((at = copy.find("\r\n", at)) != std::string::npos) copy.erase(at, 1);
      buf_ += copy;
    } else {
      buf_ += line;
    }
  }

  void rotate(Millis t) {
    std::string stamp = FormatStamp(t);
    // Turns the space and the colons of the time into characters fit for file names: 2026-12-15
    // 10:00:00.000 becomes 2026-12-15T10-00-00.000. The name depends on t alone, so fileBytes must
    // be large enough that two rotations do not share a time.
    stamp[10] = 'T';
    stamp[13] = '-';
    stamp[16] = '-';
    std::string name = "dravlik-" + stamp + ".log";
    flush(name);
    // The second file is written with LF line ends alone.
    lf_ = o_.scenario && t_.files.size() == 1;
  }

  // Adds the size before any compression to the tally. Files are listed in the order written,
  // which rotate and Run rely on.
  void flush(const std::string& name) {
    writeFile((std::filesystem::path(dir_) / name).generic_string(), buf_);
    t_.bytes += static_cast<int64_t>(buf_.size());
    t_.files.push_back(name);
    buf_.clear();
  }

  // Decides how a request ends; off is its start in milliseconds since the run began. The first
  // matching case wins, with refused connections ahead of the scenario's other failures.
  // Multi-line answers are counted here, before they are written, which holds because run writes
  // the outcome of each request it plans.
  Planned plan(const Task& task, Millis off, bool first) {
    Planned p;
    std::string fail;
    bool refused = false;
    // Ranges include from and exclude to, and apply to the first run only.
    for (const auto& [from, to] : o_.outages) {
      refused = refused || (first && off >= from && off < to);
    }
    // The scenario's own outage: five minutes in, for a minute.
    refused = refused || (o_.scenario && first && off >= 300'000 && off < 360'000);
    if (refused) {
      fail = "dial tcp 203.0.113.10:443: connect: connection refused";
      p.stage = "connect-refused";
      p.took = 1 + static_cast<Millis>(rand() % 3);
    } else if (o_.scenario && first) {
      if (task.letter == "B" && off >= 600'000 && off < 630'000) {
        fail = "TLS handshake timeout";
        p.stage = "tls-timeout";
        p.took = 2000 + static_cast<Millis>(rand() % 5);
      } else if (task.letter == "A" && off >= 900'000 && off < 960'000 && task.index % 2 == 0) {
        // Only even indexes get here, so failed and successful requests of A alternate during this
        // minute.
        p.level = Level::Error;
        p.message = fmt::format(pm::kHttpCode, 503, "<html>\r\n<body>busy</body>\r\n</html>");
        p.stage = "http-status-503";
        p.took = 40;
        ++t_.multiLineRecords;
        return p;
      } else if (task.letter == "A" && nextSingle_ < std::size(kSingles) &&
                 off >= 1'100'000 + static_cast<Millis>(nextSingle_) * 90'000) {
        // Entry n is due 1,100 seconds plus n times 90 into the run: entry 3 goes to A's first
        // free request from 1,370 seconds on. The last of the 14 is due at 2,270 seconds, so a
        // shorter first run leaves some out.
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
          p.message = fmt::format(pm::kSendFailed, fmt::format("Get {}: {}", kUrl, s.text));
        }
        return p;
      }
    } else if (o_.scenario && off < 40'000) {
      // Reached in the second run only. The 40 seconds must match dnsDown in run, which logs the
      // resolver warnings for the same requests.
      fail = fmt::format("lookup ip addr failed: lookup {}: i/o timeout", kHost);
      p.stage = "std-dns";
      p.took = 3005;
    }
    if (!fail.empty()) {
      p.level = Level::Error;
      p.message = fmt::format(pm::kSendFailed, fmt::format("Get {}: {}", kUrl, fail));
      return p;
    }
    p.took = 20 + static_cast<Millis>(rand() % 40);
    // About one success in a hundred is slow, taking 300 to 1499 ms instead of 20 to 59.
    if (rand() % 100 == 0) p.took = 300 + static_cast<Millis>(rand() % 1200);
    if (task.index % 40 == 39) {
      // Requests 39, 79, 119 and so on get a body over several lines. Its braces are single
      // because it is an argument; the format string in the other branch has to double them.
      p.message = fmt::format(pm::kSuccess, "{\r\n  \"code\": 0,\r\n  \"msg\": \"ok\"\r\n}");
      ++t_.multiLineRecords;
    } else {
      p.message = fmt::format(pm::kSuccess,
                              fmt::format("{{\"code\":0,\"msg\":\"ok\",\"data\":{{\"ts\":{}}}}}",
                                          1765792800 + task.index));
    }
    return p;
  }

  // An event loop: each pass takes the earliest event of the unfinished tasks and either starts a
  // request or writes its outcome. New events are never earlier than the current one, so the
  // records come out in time order.
  void run(Millis start, Millis length, bool first) {
    ++t_.runs;
    emit(start, Level::Info, pm::kStart);
    emit(start + 1, Level::Info,
         fmt::format(pm::kWillMake, "GET", kHost, "/api/gateway", 2 * platform::Second));
    std::vector<Task> tasks = {{"A", 4000, start + 2}, {"B", 2000, start + 3}};
    emit(start + 2, Level::Info, fmt::format(pm::kTaskStart, "A", 4 * platform::Second));
    emit(start + 2, Level::Info, fmt::format(pm::kTaskStart, "B", 2 * platform::Second));
    bool resolved = false;
    bool garbage = false;
    for (;;) {
      Task* next = nullptr;
      Millis when = 0;
      for (Task& task : tasks) {
        if (task.done) continue;
        Millis t = task.inFlight ? task.outcomeAt : task.next;
        // The strict comparison lets A go first when both tasks are due at the same time.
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
        // The length limits only new requests. One already in flight still gets its outcome, which
        // may be stamped after the end.
        if (off >= length) {
          task.done = true;
          // The process is killed while task A's last request runs: no outcome is written.
          if (o_.scenario && first && task.letter == "A") {
            emit(when, Level::Info, pm::kBegin, {{"id", task.id}});
            ++t_.tasks[task.letter].unfinished;
          }
          continue;
        }
        emit(when, Level::Info, pm::kBegin, {{"id", task.id}});
        // Once, at the first request begun 25 minutes or more into the run. These lines go through
        // append, not emit, so they cannot cause a rotation and stay right after the begin record.
        if (o_.scenario && first && !garbage && off >= 1'500'000) {
          garbage = true;
          append("### link maintenance by the network team\r\n");
          // The space ends the second hex escape; without it the b would be read as another hex
          // digit.
          append("\x01\x02 binary junk\r\n");
          append("\r\n");
          t_.garbageLines += 3;
        }
        // While this holds, resolved stays false, so the first request after the 40 seconds logs a
        // fresh lookup and later ones a cache load.
        bool dnsDown = o_.scenario && !first && off < 40'000;
        if (dnsDown) {
          emit(when, Level::Warning,
               fmt::format(dt::kResolveFailed, kHost, dt::kByHttpDns,
                           fmt::format("request http dns failed: Get "
                                       "\"http://119.29.29.29/d?dn={}\": dial tcp 119.29.29.29:80: "
                                       "i/o timeout",
                                       kHost)));
          emit(when, Level::Warning,
               fmt::format(dt::kResolveFailed, kHost, dt::kByStdDns,
                           fmt::format("lookup ip addr failed: lookup {}: i/o timeout", kHost)));
        } else if (!resolved) {
          resolved = true;
          emit(when, Level::Info,
               fmt::format(dt::kResolveSuccess, kHost, first ? dt::kByHttpDns : dt::kByStdDns,
                           kAddresses));
        } else {
          emit(when, Level::Debug, fmt::format(dt::kCacheLoad, kHost, kAddresses));
        }
        task.planned = plan(task, off, first);
        task.inFlight = true;
        task.outcomeAt = when + task.planned.took;
        continue;
      }
      const Planned& p = task.planned;
      // Milliseconds times 1,000,000 gives the nanoseconds of the duration.
      emit(when, p.level, p.message,
           {{"id", task.id}, {"took", fmt::format("{}", platform::Duration(p.took * 1'000'000))}});
      Counts& c = t_.tasks[task.letter];
      if (p.stage.empty()) {
        ++c.ok;
      } else {
        ++c.failed;
        ++t_.failedByStage[p.stage];
      }
      task.inFlight = false;
      ++task.index;
      // The pause of 2000 to 2006 ms counts from the outcome, not the start, so a request that
      // takes 10 seconds delays the next by about 12.
      task.next = when + 2000 + static_cast<Millis>(rand() % 7);
    }
    if (first && o_.scenario) {
      // These bounds repeat the limits tested in plan and must change with them. Outages passed in
      // the options are not recorded here.
      t_.outage1Start = start + 300'000;
      t_.outage1End = start + 360'000;
    } else if (o_.scenario) {
      t_.outage2Start = start;
      t_.outage2End = start + 40'000;
    }
  }

  std::string dir_;
  Options o_;
  Tally t_;
  // Text of the current file, held in memory until flush; its size decides when to rotate.
  std::string buf_;
  bool lf_ = false;
  // Must not be zero: shifts and xors would then yield zero forever.
  uint64_t rng_ = 88172645463325252ull;
  size_t nextSingle_ = 0;
};

}  // namespace

std::string Line(Millis t, Level level, std::string_view message, const Fields& fields) {
  // The calendar of the wall-clock count, any of the log's years (0000 to 9999) included.
  namespace ch = std::chrono;
  const ch::sys_time<ch::milliseconds> at{ch::milliseconds(t)};
  // floor rounds down before 1970 too, so the time of day is not negative: t = -1 gives
  // 23:59:59.999 on 1969-12-31.
  const ch::sys_days day = ch::floor<ch::days>(at);
  const ch::year_month_day date{day};
  const ch::hh_mm_ss<ch::milliseconds> clock{at - day};
  platform::CivilTime c;
  c.year = static_cast<int>(date.year());
  // Month and day convert explicitly to unsigned only, hence the two casts.
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  c.nanosecond = static_cast<int>(clock.subseconds().count()) * 1'000'000;
  std::string out;
  logger::AppendLine(out, c, level, message, fields);
  return out;
}

// Reads comma-separated pairs, splitting each at its first equals sign: "id=A0,took" gives id the
// value A0 and took an empty one. A repeated key keeps its last value.
Fields FieldsOf(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    std::string_view pair = text.substr(0, text.find(','));
    size_t eq = pair.find('=');
    out.insert_or_assign(std::string(pair.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : std::string(pair.substr(eq + 1)));
    // The last pair has no comma after it, so the extra one is capped at what is left.
    text.remove_prefix(std::min(text.size(), pair.size() + 1));
  }
  return out;
}

Options SteadyOptions(int64_t mb) {
  Options o;
  o.scenario = false;
  o.gzBackups = 0;
  // Aims at about fifty files. For mb = 1 the limit is 20,971 bytes and the run lasts 3,679 + 60 =
  // 3,739 seconds.
  o.fileBytes = static_cast<size_t>(mb) * 1024 * 1024 / 50;
  // About 95 bytes a record, three records a probe, two tasks, a probe every 2 s per task.
  o.runSeconds = mb * 1024 * 1024 / (95 * 3) + 60;
  o.secondRunSeconds = 0;
  return o;
}

Tally Write(const std::string& dir, const Options& options) { return Sim(dir, options).Run(); }

std::vector<FleetMachine> FleetMachines() {
  // Must equal the start in WriteFleet, which subtracts its own from these UTC times to get
  // offsets.
  const Millis start = *ParseStamp("2026-12-15 01:00:00.000");
  // Three machines share this outage, from minute 20 to 24; the other belongs to frankfurt alone.
  const std::pair<Millis, Millis> shared{start + 20 * 60'000, start + 24 * 60'000};
  const std::pair<Millis, Millis> alone{start + 40 * 60'000, start + 43 * 60'000};
  return {{"tokyo", 9 * 3600, {shared}},
          {"frankfurt", 3600, {shared, alone}},
          {"newyork", -5 * 3600, {shared}},
          {"saopaulo", -3 * 3600, {}}};
}

std::vector<std::string> WriteFleet(const std::string& dir) {
  const Millis start = *ParseStamp("2026-12-15 01:00:00.000");
  std::vector<std::string> args;
  for (const FleetMachine& m : FleetMachines()) {
    // "/" on every system: the report names a machine after the last "/"-separated element of
    // its folder, as the program's own paths are written.
    std::string sub = (std::filesystem::path(dir) / m.name).generic_string();
    if (fs::MkdirAll(sub, 0755)) throw std::runtime_error("fixture: cannot make " + sub);
    Options o;
    o.scenario = false;
    o.gzBackups = 1;
    o.fileBytes = 256 * 1024;
    o.runSeconds = 3600;
    o.secondRunSeconds = 0;
    // Records carry local wall-clock time: 01:00 UTC is 10:00 in tokyo and 20:00 of the day before
    // in newyork.
    o.start = start + m.utcOffsetSeconds * 1000;
    // Offsets from the run's start need no zone shift, so a shared outage falls at the same UTC
    // moment on each machine.
    for (const auto& [from, to] : m.outagesUtc) o.outages.emplace_back(from - start, to - start);
    Write(sub, o);
    // The sign is printed separately, so the digits need the absolute value: -18000 becomes
    // -05:00, and 19800 would become +05:30.
    int64_t a = m.utcOffsetSeconds < 0 ? -m.utcOffsetSeconds : m.utcOffsetSeconds;
    args.push_back(fmt::format("{}={}{:02d}:{:02d}", sub, m.utcOffsetSeconds < 0 ? '-' : '+',
                               a / 3600, a / 60 % 60));
  }
  return args;
}

void Gzip(const std::string& src, const std::string& dst) {
  auto in = fs::File::Open(src, fs::OpenFlags::ReadOnly, 0);
  if (!in.ok()) throw std::runtime_error("fixture: cannot read " + src);
  auto out = fs::File::Open(
      dst, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
  // Close is checked too, since a write error may show up only there. Throwing here leaves src in
  // place.
  if (!out.ok() || platform::gzip::CompressFile(*in, *out) || out->Close()) {
    throw std::runtime_error("fixture: cannot write " + dst);
  }
  (void)fs::Remove(src);
}

}  // namespace report::fixture
