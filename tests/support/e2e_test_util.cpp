#include "tests/support/e2e_test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/log/log.h"

namespace probe::e2e {

namespace {

constexpr std::string_view kStampShape = "dddd-dd-dd dd:dd:dd.ddd";
constexpr size_t kStampLength = kStampShape.size();

bool isStampAt(std::string_view s, size_t at) {
  if (at + kStampLength > s.size()) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    char c = s[at + i];
    if (kStampShape[i] == 'd' ? (c < '0' || c > '9') : c != kStampShape[i]) return false;
  }
  return true;
}

// The length of the record head at `at` (time stamp, "  [", a level name of lower-case
// letters, "]  "), or 0 when there is none there.
size_t headAt(std::string_view s, size_t at) {
  if (!isStampAt(s, at)) return 0;
  size_t p = at + kStampLength;
  if (s.substr(p, 3) != "  [") return 0;
  p += 3;
  size_t level = p;
  while (p < s.size() && s[p] >= 'a' && s[p] <= 'z') ++p;
  if (p == level || s.substr(p, 3) != "]  ") return 0;
  return p + 3 - at;
}

// A level the logger writes: one of its names as it spells them, or "unknown" for a number
// past them.
bool knownLevel(std::string_view level) {
  namespace log = platform::log;
  if (level == "unknown") return true;
  auto parsed = log::ParseLevel(level);
  return parsed.ok() && *log::LevelName(*parsed) == level;
}

// A head that starts anywhere but at the line's start: two records run together. Only the
// spots where "  [" occurs are looked at, so a line holding a 1-MiB body costs one scan.
bool secondHead(std::string_view line) {
  for (size_t p = line.find("  [", kStampLength + 1); p != std::string_view::npos;
       p = line.find("  [", p + 1)) {
    if (headAt(line, p - kStampLength) != 0) return true;
  }
  return false;
}

// "k=v,k=v" into fields; false (fields untouched) when the text is not of that form.
bool parseFields(std::string_view text, std::map<std::string, std::string>& fields) {
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
  std::map<std::string, std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view kv = text.substr(start, comma - start);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    out[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    start = comma + 1;
  }
  fields = std::move(out);
  return true;
}

Record makeRecord(std::string_view text, size_t headLength) {
  Record r;
  r.time = std::string(text.substr(0, kStampLength));
  r.level = std::string(text.substr(kStampLength + 3, headLength - kStampLength - 6));
  std::string_view message = text.substr(headLength);
  size_t bar = message.rfind("  |  ");
  if (bar != std::string_view::npos && parseFields(message.substr(bar + 5), r.fields)) {
    message = message.substr(0, bar);
  }
  r.message = std::string(message);
  return r;
}

std::string sample(std::string_view line) {
  constexpr size_t kShown = 120;
  return line.size() <= kShown ? std::string(line) : std::string(line.substr(0, kShown)) + "...";
}

}  // namespace

ParsedLog ParseLog(std::string_view text, ParseOptions options) {
  ParsedLog out;
  auto problem = [&](size_t lineNo, const std::string& what, std::string_view line) {
    out.problems.push_back("line " + std::to_string(lineNo) + ": " + what + ": " + sample(line));
  };

  // The record being read: its text so far (without its last CR), where it began, and whether
  // its last line ended in CR LF.
  struct Open {
    std::string text;
    size_t headLength;
    size_t lineNo;
    bool endedInCrLf;
  };
  std::optional<Open> current;
  bool partialLast = false;
  auto finish = [&] {
    if (!current) return;
    if (current->endedInCrLf) {
      out.records.push_back(makeRecord(current->text, current->headLength));
    } else {
      problem(current->lineNo, "a record that does not end in CR LF", current->text);
    }
    current.reset();
  };

  size_t lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    ++lineNo;
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      partialLast = true;
      if (!options.partialTail) problem(lineNo, "a last line without CR LF", text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);

    const size_t head = headAt(line, 0);
    if (head != 0) finish();
    if (line.find('\r') != std::string_view::npos) {
      problem(lineNo, "a CR inside a line", line);
      continue;
    }
    if (secondHead(line)) {
      problem(lineNo, "two records merged into one line", line);
      if (head == 0) current.reset();
      continue;
    }
    if (head != 0) {
      if (!knownLevel(line.substr(kStampLength + 3, head - kStampLength - 6))) {
        problem(lineNo, "an unknown level", line);
        continue;
      }
      if (!cr && !options.multiline) {
        problem(lineNo, "a line that ends in LF alone", line);
        continue;
      }
      current = Open{std::string(line), head, lineNo, cr};
      continue;
    }
    if (options.multiline && current && !current->endedInCrLf) {
      current->text += '\n';
      current->text += line;
      current->endedInCrLf = cr;
      continue;
    }
    problem(lineNo, options.multiline ? "a line that belongs to no record" : "not a log line",
            line);
  }

  // An open record whose last line has no CR LF yet is still being written: the unfinished last
  // line continues it, or (partialTail) its last line so far ended in a body's own line break.
  if (current && !current->endedInCrLf && (partialLast || options.partialTail)) current.reset();
  finish();
  return out;
}

std::optional<PhaseSum> SumPhases(const Record& outcome) {
  static const std::set<std::string_view> phases = {"dns",  "connect", "proxy", "tls",
                                                    "send", "wait",    "read"};
  auto took = outcome.fields.find("took");
  if (took == outcome.fields.end()) return std::nullopt;
  auto tookValue = platform::ParseDuration(took->second);
  if (!tookValue.ok()) return std::nullopt;
  PhaseSum sum{*tookValue, platform::Duration(0)};
  for (const auto& [key, value] : outcome.fields) {
    std::string_view bare = key;
    // A redirect hop's keys: "h<N>.<key>".
    if (size_t dot = bare.find('.'); dot != std::string_view::npos && bare.starts_with('h')) {
      bare.remove_prefix(dot + 1);
    }
    if (!phases.count(bare)) continue;
    auto d = platform::ParseDuration(value);
    if (!d.ok()) return std::nullopt;
    sum.phases = sum.phases + *d;
  }
  return sum;
}

bool PhaseSum::Agree() const {
  const int64_t gap = std::llabs(took.Nanoseconds() - phases.Nanoseconds());
  return gap <= std::max<int64_t>(1'000'000, took.Nanoseconds() / 50);
}

std::set<std::string> DetailKeys(const Record& outcome) {
  std::set<std::string> keys;
  for (const auto& [k, v] : outcome.fields) {
    if (k != "id" && k != "took") keys.insert(k);
  }
  return keys;
}

long long StampMillis(const std::string& stamp) {
  if (stamp.size() != kStampLength || !isStampAt(stamp, 0)) return -1;
  auto num = [&](size_t at, size_t n) { return std::stoll(stamp.substr(at, n)); };
  using namespace std::chrono;
  const long long days =
      sys_days{year(static_cast<int>(num(0, 4))) / static_cast<unsigned>(num(5, 2)) /
               static_cast<unsigned>(num(8, 2))}
          .time_since_epoch()
          .count();
  return ((days * 24 + num(11, 2)) * 60 + num(14, 2)) * 60000 + num(17, 2) * 1000 + num(20, 3);
}

}  // namespace probe::e2e
