#pragma once

// The report's command line read into what it asks for, and its usage text.

#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tools/report/analysis/analysis.h"

namespace report {

// What the command line asks for.
struct Command {
  Options options;
  std::string format = "text";  // text, json or prometheus
  std::string csvPath, htmlPath, outputPath;
  bool fleet = false;
  bool help = false;
  std::optional<Millis> sinceBack;  // a relative --since: the span back from now
  std::vector<std::string> inputs;
};

// The options and inputs of args (the command line without the program name), read up to the
// end or to --help, which wins over what follows it; "--" makes every argument after it an
// input. The first usage error found stops the reading and is returned. A span back from now
// (--since 1h) counts back from now.
platform::Result<Command> ParseCommand(const std::vector<std::string>& args, Millis now);

// The usage errors of the options taken together, once each was read on its own.
platform::Error CheckCommand(const Command& c);

// The usage text, written after every usage error and for --help.
std::string Usage();

}  // namespace report
