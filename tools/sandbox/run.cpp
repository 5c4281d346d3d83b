// dravlik-seccomp-run UNIT PROGRAM [ARG]...
// Runs PROGRAM under the system-call restrictions of the service unit file UNIT, as systemd
// would apply them (see sandbox.h), for machines without a systemd manager. Exits 127 with a
// message when the unit cannot be read or the filter not installed; otherwise it is PROGRAM.

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors/errors.h"
#include "tools/sandbox/sandbox.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: dravlik-seccomp-run UNIT PROGRAM [ARG]...\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "dravlik-seccomp-run: cannot read %s\n", argv[1]);
    return 127;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto unit = sandbox::ReadUnit(text.str());
  if (!unit.ok()) {
    fprintf(stderr, "dravlik-seccomp-run: %s: %s\n", argv[1], unit.error().Message().c_str());
    return 127;
  }
  auto filter = sandbox::MakeFilter(*unit, sandbox::SystemdGroupMembers);
  if (!filter.ok()) {
    fprintf(stderr, "dravlik-seccomp-run: %s: %s\n", argv[1], filter.error().Message().c_str());
    return 127;
  }
  if (auto err = sandbox::Install(*filter)) {
    fprintf(stderr, "dravlik-seccomp-run: %s\n", err.Message().c_str());
    return 127;
  }
  ::execv(argv[2], argv + 2);
  // The filter allows execve and the stdio calls; this message is still the program's fault.
  fprintf(stderr, "dravlik-seccomp-run: exec %s: %s\n", argv[2],
          platform::SysCodeText(errno).c_str());
  return 127;
}
