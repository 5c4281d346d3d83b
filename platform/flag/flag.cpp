/*
 * Parses command-line options into variables that the caller has registered. Registering records a
 * pointer to the variable and sets its default at once; parsing then looks up each name and
 * overwrites the variable through that pointer. Options must therefore be registered before
 * parsing, and their variables must still exist then. The free functions work on one set shared by
 * the whole process, and there a help request or a bad argument ends the program.
 */
#include "platform/flag/flag.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/format/format.h"

namespace platform::flag {

FlagSet::FlagSet(std::string name, std::shared_ptr<Writer> output)
    : name_(std::move(name)), output_(std::move(output)) {}

// Rejects names that Parse could not match: a leading dash reads as syntax, and "=" splits the
// name from its value. It throws before storing anything, and the callers set the default only
// afterwards, so a refused option leaves its variable untouched.
void FlagSet::add(Option option) {
  const std::string& name = option.name;
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error(fmt::format("flag name {} is not valid", Quote(name)));
  }
  if (find(name) != nullptr) {
    throw std::logic_error(fmt::format("flag redefined: {}", name));
  }
  options_.push_back(std::move(option));
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view value,
                        std::string_view usage) {
  // An empty default adds nothing to the usage line.
  add(Option{std::string(name), std::string(usage), target, "string",
             value.empty() ? std::string() : fmt::format(" (default {})", Quote(value))});
  *target = value;
}

void FlagSet::DurationVar(Duration* target, std::string_view name, Duration value,
                          std::string_view usage) {
  add(Option{std::string(name), std::string(usage), target, "duration",
             value == Duration(0) ? std::string() : fmt::format(" (default {})", value)});
  *target = value;
}

const FlagSet::Option* FlagSet::find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  // Sorts pointers, so options_ itself keeps the order of registration.
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Option* option : sorted) {
    fmt::format_to(std::back_inserter(out), "  -{} {}\n    \t{}{}\n", option->name,
                   option->typeWord, option->usage, option->defaultText);
  }
  return out;
}

ParseOutcome FlagSet::fail(std::string_view line) {
  std::string text(line);
  text += '\n';
  text += Usage();
  // Nothing sensible is left to do when standard error itself fails.
  (void)output_->Write(text);
  return ParseOutcome::kError;
}

// For {"-a=x=y", "--b", "5s", "file", "-c"}, a gets "x=y" because the split is at the first "=", b
// takes "5s", and "file" ends the options, leaving {"file", "-c"} in args_. Options are applied as
// they are read, so those before a mistake keep their new values, while args_ stays empty.
ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as an ordinary argument and ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is itself dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // name has at least one character here, since "-" and "--" were dealt with above. This refuses
    // "---x" and "-=x".
    if (name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Option* option = find(name);
    if (option == nullptr) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "h" || name == "help") {
        (void)output_->Write(Usage());
        return ParseOutcome::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      // The next argument is the value whatever it looks like, dashes included.
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // Advancing i keeps the value from being read again as an option. The view stays valid
      // because args outlives the loop.
      value = args[++i];
    }

    if (auto* text = std::get_if<std::string*>(&option->target)) {
      **text = value;
    } else {
      Result<Duration> d = ParseDuration(value);
      if (!d.ok()) {
        return fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
      }
      *std::get<Duration*>(option->target) = *d;
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

FlagSet& CommandLine() {
  // Built on first use, so that options registered by other translation units' static
  // initialisers never meet an unconstructed set.
  static FlagSet set("");
  return set;
}

void StringVar(std::string* target, std::string_view name, std::string_view value,
               std::string_view usage) {
  CommandLine().StringVar(target, name, value, usage);
}

void DurationVar(Duration* target, std::string_view name, Duration value, std::string_view usage) {
  CommandLine().DurationVar(target, name, value, usage);
}

void Parse(int argc, char** argv) {
  FlagSet& set = CommandLine();
  if (argc > 0 && argv[0] != nullptr) set.SetName(argv[0]);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Parse has already written the usage or error text, so only the exit status is left to choose:
  // 0 for help, 2 for a mistake.
  switch (set.Parse(args)) {
    case ParseOutcome::kOk:
      return;
    case ParseOutcome::kHelp:
      std::exit(0);
    case ParseOutcome::kError:
      std::exit(2);
  }
}

}  // namespace platform::flag
