// The report's command line: GNU-style long options, each read by the one loop below from the
// table of options.

#include "tools/report/command_line.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/time/duration.h"

namespace report {

namespace {

// The usage text around the options' lines (OptionRow::usage).
constexpr std::string_view kUsageHead =
    "Usage: dravlik-report [options] [file or directory ...]\n"
    "       dravlik-report --fleet [options] DIR[=+HH:MM] ...\n"
    "Reads dravlik.log and its backups (\".gz\" included) in the working directory, or the\n"
    "files and directories given, and reports availability, outages and failures.\n";
// The exit statuses listed here must stay in step with what Run returns: 1 comes from
// Incomplete(), 2 from usage errors, missing input and failed output files.
constexpr std::string_view kUsageTail =
    "Tasks are counted by their connect limit (each run's task records), not by letter.\n"
    "Percentiles: nearest rank, within 0.5% of it (four significant digits).\n"
    "Not monitored: between runs; inside a run where no record came for longer than the\n"
    "request limit (10s) plus the run's interval plus 5s; where the clock stepped back.\n"
    "Availability counts finished probes; the availability over monitored time counts the\n"
    "time outside outages and outside the stretches not monitored.\n"
    "Exit status: 0 when everything was read; 1 when something was skipped (lines that are\n"
    "not records, unreadable files, a cut .gz); 2 for a usage error, no input, or an output\n"
    "file that cannot be written; 3 for an internal failure.\n";

platform::Error setFormat(Command& c, const std::string& value, Millis) {
  // These two exist as options of their own, so the message points there: "html" gives "use --html
  // FILE".
  if (value == "html" || value == "csv") {
    return platform::Error::Format("--format {} is a file: use --{} FILE", value, value);
  }
  // The name has to be checked here: runOne and runFleet render text for a format they don't know,
  // so a misspelt one would pass unnoticed.
  if (value != "text" && value != "json" && value != "prometheus") {
    return platform::Error::New(
        "--format is text, json or prometheus (--html FILE and --csv FILE write the page and the "
        "rows)");
  }
  c.format = value;
  return {};
}

// ParseSinceArg takes both an absolute time and a span back from now; either way since ends up as
// a moment.
platform::Error setSince(Command& c, const std::string& value, Millis now) {
  auto t = ParseSinceArg(value, now);
  if (!t.ok()) return t.error();
  c.options.since = *t;
  // A value that ParseTimeArg refuses but ParseSinceArg took is a span, and the subtraction
  // recovers its length: at 16:30, 90m gives 15:00 and a sinceBack of 5,400,000 ms. runFleet needs
  // the length to work out since again in each machine's zone, and both runs use it to limit the
  // files read.
  if (!ParseTimeArg(value).ok()) c.sinceBack = now - *t;
  return {};
}

// Takes the same two forms as --since, an absolute time or a span back from now.
platform::Error setUntil(Command& c, const std::string& value, Millis now) {
  auto t = ParseSinceArg(value, now);
  if (!t.ok()) return t.error();
  c.options.until = *t;
  return {};
}

platform::Error setBucket(Command& c, const std::string& value, Millis) {
  auto d = platform::ParseDuration(value);
  // The limit is 1,000,000 ns, one step of Millis. 999us is 999,000 ns and is refused, as are zero
  // and negative durations.
  if (!d.ok() || d->Nanoseconds() < 1'000'000) {
    return platform::Error::Format("invalid --bucket \"{}\": want a duration of 1ms or more",
                                   value);
  }
  c.options.bucket = *d;
  return {};
}

// The member is a template argument, so each instance is a plain function that fits
// OptionRow::apply. The value is kept as given; an empty one counts as the option not being given,
// since the run tests these paths with empty().
template <std::string Command::*text>
platform::Error setText(Command& c, const std::string& value, Millis) {
  c.*text = value;
  return {};
}

// Ignores the value: ParseCommand has already refused "=value" for an option that takes none.
template <bool Command::*flag>
platform::Error setFlag(Command& c, const std::string&, Millis) {
  c.*flag = true;
  return {};
}

// One option of the command line, written "--name" or "-name" (and "-<letter>" where it has
// one). An option that takes a value reads it from "=value" or else from the next argument;
// one that takes none refuses "=value". A value is checked where it stands, so of two wrong
// options the first one given is the one reported.
struct OptionRow {
  // Without dashes, and matched whole: there are no abbreviations.
  std::string_view name;
  char letter;  // '\0': none
  bool takesValue;
  // Takes the option into the command; an error is a usage error.
  platform::Error (*apply)(Command& c, const std::string& value, Millis now);
  std::string_view usage;  // its lines of the usage text, in the table's order
};

// A new row is enough for an option to be both parsed and listed in the usage text. Names and
// letters must be unique, as the first match wins. The help row has no usage lines and so isn't
// listed.
constexpr OptionRow kOptionRows[] = {
    {"format", '\0', true, setFormat,
     "  --format text|json|prometheus\n"
     "                      the report on standard output (default text); prometheus: the\n"
     "                      text exposition format for node_exporter's textfile collector\n"},
    {"output", '\0', true, setText<&Command::outputPath>,
     "  --output FILE       write the report to FILE (through FILE.tmp and a rename) instead\n"},
    {"csv", '\0', true, setText<&Command::csvPath>,
     "  --csv FILE          also write one row per probe to FILE\n"},
    {"html", '\0', true, setText<&Command::htmlPath>,
     "  --html FILE         also write a self-contained HTML page with the time line to FILE\n"},
    {"since", '\0', true, setSince,
     "  --since TIME        only probes that began at or after TIME (local time,\n"
     "                      YYYY-MM-DD[ HH:MM[:SS[.mmm]]]), or within a span back from now\n"
     "                      (5m, 1h): then only the files that can hold that span are read\n"},
    {"until", '\0', true, setUntil,
     "  --until TIME        only probes that began at or before TIME, or a span back from now\n"},
    {"bucket", '\0', true, setBucket,
     "  --bucket DURATION   the time line's cell width (e.g. 5m, 1h; default: from the span)\n"},
    {"fleet", '\0', false, setFlag<&Command::fleet>,
     "  --fleet             each DIR is one machine's folder, named by the folder; =+HH:MM\n"
     "                      gives the zone of its log's times (default +00:00). Reports each\n"
     "                      machine and the outages they share, in UTC (text, json, --html)\n"},
    {"help", 'h', false, setFlag<&Command::help>, ""},
};

}  // namespace

std::string Usage() {
  std::string text(kUsageHead);
  for (const OptionRow& o : kOptionRows) text += o.usage;
  return text += kUsageTail;
}

// Checks each option alone; conflicts between options are left to CheckCommand, which the caller
// runs afterwards. An error that stands before --help is still returned.
platform::Result<Command> ParseCommand(const std::vector<std::string>& args, Millis now) {
  Command c;
  for (size_t i = 0; i < args.size() && !c.help; ++i) {
    const std::string& a = args[i];
    // Tested before the dashes are stripped, or it would become an option with an empty name and
    // be refused.
    if (a == "--") {
      c.inputs.insert(c.inputs.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" are inputs. Past this test a[1] is there to be read.
    if (a.size() < 2 || a[0] != '-') {
      c.inputs.push_back(a);
      continue;
    }
    // One dash or two are dropped, so -html and --html are the same; "---format" keeps a dash and
    // matches no row.
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    // Splits at the first "=", so --output=a=b has the value "a=b". The value is copied out before
    // name is cut short.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto option =
        std::find_if(std::begin(kOptionRows), std::end(kOptionRows), [&](const OptionRow& o) {
          // The letter counts only when it is the whole argument: "-h" matches, "--h" and "-h=1"
          // don't.
          return o.name == name || (o.letter != '\0' && a.size() == 2 && a[1] == o.letter);
        });
    // The end test comes first because option can't be dereferenced there.
    if (option == std::end(kOptionRows) || (eq != std::string::npos && !option->takesValue)) {
      return platform::Error::New("unknown option " + a);
    }
    // Asks whether "=" was written, not whether the value is empty: "--output=" has its value and
    // must not swallow the next argument.
    if (option->takesValue && eq == std::string::npos) {
      // The option is named with two dashes however it was typed: -until is reported as --until.
      if (i + 1 >= args.size()) return platform::Error::New("option --" + name + " needs a value");
      // Moving i on keeps the value from being read again as an option or an input.
      value = args[++i];
    }
    // Applied at once, in the order given, so a repeated --format or --csv keeps its last value.
    // Applying help sets the flag that ends the loop.
    if (platform::Error e = option->apply(c, value, now)) return e;
  }
  return c;
}

// Runs after the whole line is read because options may come in any order. The order of the tests
// decides which of several conflicts is reported.
platform::Error CheckCommand(const Command& c) {
  const Options& o = c.options;
  // Equal times pass: both ends are inclusive, so that one millisecond is still a range.
  if (o.since && o.until && *o.since > *o.until) {
    return platform::Error::Format("--since {} is after --until {}", FormatStamp(*o.since),
                                   FormatStamp(*o.until));
  }
  if (!c.fleet) return {};
  // runFleet writes no CSV, so the file would silently never appear.
  if (!c.csvPath.empty()) {
    return platform::Error::New("--csv is for one machine's logs, not --fleet");
  }
  // runFleet renders only json and text; without this the user would get text.
  if (c.format == "prometheus") {
    return platform::Error::New("--format prometheus is for one machine's logs");
  }
  // Only a fleet needs inputs: for one machine an empty list means the working directory.
  if (c.inputs.empty()) return platform::Error::New("--fleet needs one folder per machine");
  return {};
}

}  // namespace report
