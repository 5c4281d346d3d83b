#pragma once

// Command-line options: named text and duration options, written -name value or -name=value
// with one or two dashes, read up to the first argument that is not an option.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io/io.h"
#include "platform/time/duration.h"

namespace platform::flag {

// How a parse ended.
enum class ParseOutcome {
  kOk,     // every option was read; Args() holds what followed them
  kHelp,   // -h or -help was given (and no option of that name exists); usage was written
  kError,  // a malformed or unknown option or a bad value; the error line and usage were written
};

// A set of options. Registration is not thread-safe and belongs to start-up; Parse writes the
// bound variables and must finish before anything else reads them.
class FlagSet {
 public:
  // name is the program path shown by the usage text ("Usage of <name>:"); messages go to
  // output (standard error for the process-wide set).
  explicit FlagSet(std::string name, std::shared_ptr<Writer> output = Stderr());

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Binds a text option to *target and sets *target to value, its default. target must outlive
  // the set. Registering an empty name, a name starting with "-" or holding "=", or a name twice
  // is a programming error and throws std::logic_error.
  void StringVar(std::string* target, std::string_view name, std::string_view value,
                 std::string_view usage);

  // Binds a duration option to *target and sets *target to value, its default. Values are read
  // with ParseDuration. Same rules as StringVar.
  void DurationVar(Duration* target, std::string_view name, Duration value, std::string_view usage);

  // Reads args (the command line without the program name). Stops at the first argument that
  // does not begin with "-" or is a lone "-", and after "--". An option given twice takes its
  // last value. On kHelp or kError the messages have been written to the output; variables set
  // by options before the failing one keep their new values.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The arguments left after the options (the stopping argument and all after it), without
  // a "--" that ended them.
  const std::vector<std::string>& Args() const { return args_; }

  // The usage text: "Usage of <name>:\n", then each option in order of name as
  // "  -<name> <type>\n    \t<usage>[ (default <value>)]\n"; the default is shown only when it
  // is not the zero value, text quoted and durations in compact form.
  std::string Usage() const;

  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::variant<std::string*, Duration*> target;
    std::string typeWord;
    std::string defaultText;  // as shown in the usage text; empty for the zero value
  };

  void add(Option option);
  const Option* find(std::string_view name) const;
  // Writes the error line and the usage text in one write.
  ParseOutcome fail(std::string_view line);

  std::string name_;
  std::shared_ptr<Writer> output_;
  std::vector<Option> options_;  // in order of registration
  std::vector<std::string> args_;
};

// The program's standard option set. Its name is filled in by Parse(argc, argv); register
// options at static-initialisation time through the functions below.
FlagSet& CommandLine();

// Registration in the standard option set.
void StringVar(std::string* target, std::string_view name, std::string_view value,
               std::string_view usage);
void DurationVar(Duration* target, std::string_view name, Duration value, std::string_view usage);

// Reads the process's command line into the standard option set, naming it argv[0]. Returns on
// success; after -h or -help ends the process with status 0, after an error with status 2.
void Parse(int argc, char** argv);

}  // namespace platform::flag
