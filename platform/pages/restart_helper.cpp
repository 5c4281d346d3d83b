// For the tests: says how it was started, once per start, then lets the restart happen.
// Each start writes "<pid> <LD_BIND_NOW> [arg]..." ("-" when unset), and main's own work
// "main"; written unbuffered, so that nothing is lost or doubled across an exec.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/pages/pages.h"

namespace {
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}
}  // namespace

int main(int argc, char** argv) {
  const char* bound = std::getenv("LD_BIND_NOW");
  std::string line = std::to_string(::getpid()) + " " + (bound ? bound : "-");
  for (int i = 1; i < argc; ++i) line += " [" + std::string(argv[i]) + "]";
  say(line);
  platform::pages::RestartWithSymbolsBound(argv);
  say("main");
  return 0;
}
