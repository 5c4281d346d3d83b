// Parses an argument vector made from the input (split at NUL bytes) with the probe's five
// options registered on a fresh set. Besides never throwing or crashing:
// - a clean parse writes nothing, and the options and remaining arguments are what a plain
//   reading of the arguments says (the last value of each option wins);
// - -h / -help writes exactly the usage text;
// - an error writes a message (which may hold line breaks from the arguments) ending in a line
//   break, then the usage text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.h"

namespace {

using platform::Duration;
using platform::flag::FlagSet;
using platform::flag::ParseOutcome;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "flag_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

class Capture : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view p) override {
    text += p;
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::string text;
};

struct Settings {
  std::string host, uri, method, data;
  Duration itv;
};

// What a clean parse must have produced: options are "-name=value" or "-name value" with one or
// two dashes, up to "--" (dropped) or the first argument that is not an option.
struct Expected {
  std::map<std::string, std::string> values;  // last value given per option
  std::vector<std::string> rest;
};

Expected read(const std::vector<std::string>& args) {
  Expected e;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(a.compare(0, 2, "--") == 0 ? 2 : 1);
    size_t eq = body.find('=');
    if (eq != std::string::npos) {
      e.values[body.substr(0, eq)] = body.substr(eq + 1);
      ++i;
    } else {
      e.values[body] = i + 1 < args.size() ? args[i + 1] : std::string();
      i += 2;
    }
  }
  if (i < args.size()) e.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  auto capture = std::make_shared<Capture>();
  FlagSet set("dravlik", capture);
  Settings s;
  // The probe's options, as tools/probe registers them.
  set.StringVar(&s.host, "host", "api-gateway.example", "server host");
  set.StringVar(&s.uri, "uri", "/api/gateway", "request uri");
  set.DurationVar(&s.itv, "itv", 2 * platform::Second, "request interval");
  set.StringVar(&s.method, "method", "GET", "request method");
  set.StringVar(&s.data, "data", "", "request data");

  switch (set.Parse(args)) {
    case ParseOutcome::kOk: {
      require(capture->text.empty(), "a clean parse writes nothing");
      Expected e = read(args);
      require(set.Args() == e.rest, "the arguments after the options are left");
      auto want = [&](const char* name, const std::string& def) {
        auto it = e.values.find(name);
        return it == e.values.end() ? def : it->second;
      };
      require(s.host == want("host", "api-gateway.example"), "-host as given");
      require(s.uri == want("uri", "/api/gateway"), "-uri as given");
      require(s.method == want("method", "GET"), "-method as given");
      require(s.data == want("data", ""), "-data as given");
      auto itv = e.values.find("itv");
      if (itv == e.values.end()) {
        require(s.itv == 2 * platform::Second, "-itv default");
      } else {
        auto d = platform::ParseDuration(itv->second);
        require(d.ok() && *d == s.itv, "-itv as given");
      }
      for (const auto& [name, value] : e.values) {
        require(
            name == "host" || name == "uri" || name == "itv" || name == "method" || name == "data",
            "only known options pass");
      }
      break;
    }
    case ParseOutcome::kHelp:
      require(capture->text == set.Usage(), "help writes the usage text");
      break;
    case ParseOutcome::kError: {
      // The message names the argument as given, line breaks included: it is whatever comes
      // before the usage text.
      const std::string usage = set.Usage();
      const std::string& out = capture->text;
      require(out.size() > usage.size() + 1 && out.ends_with(usage),
              "the usage text follows the error");
      require(out[out.size() - usage.size() - 1] == '\n', "the message ends its line");
      break;
    }
  }
  return 0;
}
