#pragma once

// The system-call restrictions of a systemd service unit, applied to this process with a
// seccomp filter of our own, so that a program can be run as its unit would run it on a
// machine that has no systemd manager (a test machine): SystemCallFilter= (with systemd's
// groups, expanded by `systemd-analyze syscall-filter`), SystemCallErrorNumber=,
// SystemCallArchitectures=native, MemoryDenyWriteExecute= and RestrictAddressFamilies=. Linux
// only; x86-64 and AArch64.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace sandbox {

// The settings of a unit file that the filter is made of, each assignment as written, in order.
struct UnitRestrictions {
  std::vector<std::string> syscallFilter;    // SystemCallFilter= values
  std::string syscallErrorNumber;            // the last SystemCallErrorNumber=, "" when unset
  bool memoryDenyWriteExecute = false;       // MemoryDenyWriteExecute=yes
  std::vector<std::string> addressFamilies;  // RestrictAddressFamilies= values
};

// The settings above from a unit file's text; a form this filter cannot reproduce (a
// per-call errno, a deny list of address families) is an error, never ignored.
platform::Result<UnitRestrictions> ReadUnit(std::string_view text);

// The direct members of a systemd system-call group ("@system-service"): call names and
// nested groups.
using GroupMembers = std::function<platform::Result<std::vector<std::string>>(const std::string&)>;

// Members as `systemd-analyze syscall-filter GROUP` lists them.
platform::Result<std::vector<std::string>> SystemdGroupMembers(const std::string& group);

// What the filter does, by call name.
struct Filter {
  // Empty: the unit filters no call (only the other settings apply).
  std::optional<std::set<std::string>> allowed;
  // Calls systemd knows (@known): a call outside it that is not allowed fails with ENOSYS, so
  // that a program falls back from a newer call as it would on an older kernel.
  std::set<std::string> known;
  int errnoValue = 0;  // what a refused call returns; 0: the process is killed, as by systemd
  bool denyWriteExecute = false;
  // Address families socket() may make; empty optional: any.
  std::optional<std::set<int>> families;
};

// The filter a unit's settings describe, as systemd builds it: the first SystemCallFilter=
// decides between an allow list and a deny list, later ones add to it or take from it, an
// empty one resets it; an allow list always includes @default and the calls systemd adds.
platform::Result<Filter> MakeFilter(const UnitRestrictions& unit, const GroupMembers& members);

// This architecture's number of a system call, or -1 when it has none here.
int SyscallNumber(std::string_view name);

// Installs the filter on the calling thread (and what it executes), with no_new_privs set;
// names without a number on this architecture are left out. Never returns an error after the
// filter is in place.
platform::Error Install(const Filter& filter);

}  // namespace sandbox
