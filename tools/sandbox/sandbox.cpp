/*
 * Turns the system-call settings of a unit file into a classic BPF program and loads it into the
 * calling thread through seccomp. ReadUnit collects the assignments as text in file order,
 * MakeFilter resolves them to call names, an errno and address families, and Install maps the
 * names to numbers and emits the instructions. MakeFilter gets the contents of groups through a
 * callback; SystemdGroupMembers is one that asks systemd-analyze. Errors in the settings surface
 * before Install, whose effects the thread cannot undo.
 */
#include "tools/sandbox/sandbox.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/text/strings.h"

namespace sandbox {

using platform::Error;
using platform::Result;

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp launcher knows x86-64 and AArch64 only"
#endif

// Every call <sys/syscall.h> numbers on this architecture (generated from its __NR_ macros).
struct NamedCall {
  const char* name;
  long number;
};
constexpr NamedCall kCalls[] = {
#include "syscall_names.inc"
};

// What systemd permits in every allow list besides the groups it is given.
constexpr const char* kAlwaysAllowed[] = {"@default",  "execve",       "exit",     "exit_group",
                                          "getrlimit", "rt_sigreturn", "sigreturn"};

// AF_LOCAL and AF_UNIX share one value, so naming both adds a single family to the filter's set.
const std::map<std::string, int, std::less<>>& families() {
  static const std::map<std::string, int, std::less<>> table = {
      {"AF_UNIX", AF_UNIX},   {"AF_LOCAL", AF_UNIX},      {"AF_INET", AF_INET},
      {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
      {"AF_VSOCK", AF_VSOCK}, {"AF_ALG", AF_ALG},         {"AF_BLUETOOTH", AF_BLUETOOTH}};
  return table;
}

std::string trim(std::string_view s) { return std::string(platform::text::Trim(s)); }

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\n" gives one line, "a\n\nb" gives three.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Searches by asking the C library for the name of each number; numbers without an errno yield
// null and are skipped. A numeric setting such as "1" matches no name and is an error.
Result<int> errnoByName(const std::string& name) {
  for (int e = 1; e < 4096; ++e) {
    const char* n = strerrorname_np(e);
    if (n != nullptr && name == n) return e;
  }
  return Error::Format("SystemCallErrorNumber={}: not an errno name", name);
}

// A group's calls, nested groups expanded; each group asked for once.
class Expander {
 public:
  explicit Expander(const GroupMembers& members) : members_(members) {}

  Error Add(const std::string& name, std::set<std::string>& out, int depth = 0) {
    if (!name.starts_with('@')) {
      out.insert(name);
      return {};
    }
    // Stops groups that contain each other: a group listing itself is entered at depths 0 to 16
    // and fails at 17. Plain call names returned above, so only groups count against the limit.
    if (depth > 16) return Error::Format("system-call group {} nests too deep", name);
    auto it = cache_.find(name);
    if (it == cache_.end()) {
      auto got = members_(name);
      if (!got.ok()) return got.error();
      it = cache_.emplace(name, std::move(*got)).first;
    }
    // The recursion may add to cache_ while this loop reads one of its entries. That works because
    // std::map keeps references to existing elements valid on insertion; a container that moves
    // its elements would break it.
    for (const auto& member : it->second) {
      if (auto err = Add(member, out, depth + 1)) return err;
    }
    return {};
  }

 private:
  // Held by reference, so the callback must outlive the expander.
  const GroupMembers& members_;
  std::map<std::string, std::vector<std::string>> cache_;
};

// Builds a classic BPF program; jumps are relative and at most 255 forward, so every check is
// followed by its own return instead of jumping to a shared one.
class Program {
 public:
  void Stmt(uint16_t code, uint32_t k) { insns_.push_back(BPF_STMT(code, k)); }
  void Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    insns_.push_back(BPF_JUMP(code, k, jt, jf));
  }
  void LoadNr() { Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // The low 32 bits of argument i (the flags and families checked here are ints).
  void LoadArgLow(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Each argument takes 8 bytes, so argument 2 starts 16 bytes into args; its low half comes
    // first here and 4 bytes later on a big-endian machine.
    Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * i);
#else
    Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * i + 4);
#endif
  }
  void Return(uint32_t action) { Stmt(BPF_RET | BPF_K, action); }
  size_t Size() const { return insns_.size(); }
  std::vector<sock_filter>& Insns() { return insns_; }

 private:
  std::vector<sock_filter> insns_;
};

// The errno travels in the low 16 bits of the return value, and the mask keeps it out of the
// action bits. With EPERM, which is 1, the result is SECCOMP_RET_ERRNO | 1.
uint32_t refusal(int errnoValue) {
  return errnoValue == 0 ? SECCOMP_RET_KILL_PROCESS
                         : SECCOMP_RET_ERRNO | (static_cast<uint32_t>(errnoValue) & 0xffff);
}

// When the accumulator holds call `nr`: fails it with EPERM if argument `arg` has every bit of
// `mask`, as MemoryDenyWriteExecute= does. Leaves the call number in the accumulator.
void denyWithBits(Program& p, long nr, int arg, uint32_t mask) {
  // For another call, skips the five instructions below, reload included, since the accumulator
  // still holds the number. Adding or removing an instruction here means changing this 5.
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 5);
  p.LoadArgLow(arg);
  p.Stmt(BPF_ALU | BPF_AND | BPF_K, mask);
  // Equality with the whole mask demands every bit. For mask PROT_WRITE | PROT_EXEC (6),
  // protection 7 gives 7 & 6 = 6 and is refused, while read and execute, 5, gives 4 and skips the
  // return.
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, mask, 0, 1);
  p.Return(SECCOMP_RET_ERRNO | EPERM);
  p.LoadNr();
}

}  // namespace

Result<UnitRestrictions> ReadUnit(std::string_view text) {
  UnitRestrictions unit;
  std::string section;
  for (const auto& raw : lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Tested before the section is looked at, so a continued line in any section is an error;
    // comment lines were skipped above.
    if (line.back() == '\\') return Error::Format("continued line not supported: {}", line);
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key == "SystemCallFilter") {
      if (value.find(':') != std::string::npos) {
        return Error::Format("SystemCallFilter={}: a per-call errno is not supported", value);
      }
      unit.syscallFilter.push_back(value);
    } else if (key == "SystemCallErrorNumber") {
      unit.syscallErrorNumber = value;
    } else if (key == "MemoryDenyWriteExecute") {
      unit.memoryDenyWriteExecute =
          value == "yes" || value == "true" || value == "1" || value == "on";
    } else if (key == "RestrictAddressFamilies") {
      if (value.starts_with('~')) {
        return Error::Format("RestrictAddressFamilies={}: a deny list is not supported", value);
      }
      unit.addressFamilies.push_back(value);
    }
  }
  return unit;
}

Result<std::vector<std::string>> SystemdGroupMembers(const std::string& group) {
  // The name becomes part of a shell command line, so a space, quote, semicolon or other character
  // outside this set is refused before popen.
  if (group.find_first_not_of("@abcdefghijklmnopqrstuvwxyz-_0123456789") != std::string::npos) {
    return Error::Format("not a system-call group name: {}", group);
  }
  std::string command = "systemd-analyze --no-pager syscall-filter " + group + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return Error::FromErrno(errno, "popen", command);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  // release() hands the stream over, so that the unique_ptr does not close it a second time. The
  // status is the raw wait status: exit code 1 shows as 256.
  int status = ::pclose(pipe.release());
  if (status != 0) return Error::Format("{}: status {}: {}", command, status, out);
  // The group's name, then its members indented, each on a line; "#" lines are comments. The
  // command may append calls no group holds, after a blank line: not members.
  std::vector<std::string> members;
  bool started = false;
  for (const auto& raw : lines(out)) {
    std::string line = trim(raw);
    if (!started) {
      // Whatever precedes the line equal to the group's name, such as a warning merged in by 2>&1,
      // is dropped. If that line never comes, the list stays empty and the call fails below.
      started = line == group;
      continue;
    }
    if (line.empty()) break;
    if (line[0] == '#') continue;
    members.push_back(line);
  }
  if (members.empty()) return Error::Format("{}: no members listed: {}", command, out);
  return members;
}

Result<Filter> MakeFilter(const UnitRestrictions& unit, const GroupMembers& members) {
  Filter filter;
  Expander expand(members);
  for (const auto& value : unit.syscallFilter) {
    if (value.empty()) {
      // Back to no list at all: the next value must be an allow list again and is seeded anew with
      // kAlwaysAllowed.
      filter.allowed.reset();
      continue;
    }
    bool deny = value[0] == '~';
    if (!filter.allowed) {
      if (deny)
        return Error::Format("SystemCallFilter={}: a deny list first is not supported", value);
      filter.allowed.emplace();
      for (const char* name : kAlwaysAllowed) {
        if (auto err = expand.Add(name, *filter.allowed)) return err;
      }
    }
    // One leading ~ covers the whole value: "~@privileged @resources" removes the calls of both
    // groups. Removal can also take out calls that kAlwaysAllowed put in.
    std::set<std::string> names;
    for (const auto& w : words(deny ? std::string_view(value).substr(1) : value)) {
      if (auto err = expand.Add(w, names)) return err;
    }
    for (const auto& n : names) {
      if (deny) {
        filter.allowed->erase(n);
      } else {
        filter.allowed->insert(n);
      }
    }
  }
  if (filter.allowed) {
    if (auto err = expand.Add("@known", filter.known)) return err;
    // 0 stands for killing the process, which covers both an unset errno and "kill".
    filter.errnoValue = 0;
    if (!unit.syscallErrorNumber.empty() && unit.syscallErrorNumber != "kill") {
      auto e = errnoByName(unit.syscallErrorNumber);
      if (!e.ok()) return e.error();
      filter.errnoValue = *e;
    }
  }
  filter.denyWriteExecute = unit.memoryDenyWriteExecute;
  for (const auto& value : unit.addressFamilies) {
    if (value.empty()) {
      filter.families.reset();
      continue;
    }
    // An empty set differs from no set: "none" leaves an empty one, which refuses every socket()
    // call, while an empty value drops the set and permits any family. "none AF_INET" ends with
    // AF_INET alone.
    if (!filter.families) filter.families.emplace();
    for (const auto& w : words(value)) {
      if (w == "none") {
        filter.families->clear();
        continue;
      }
      auto it = families().find(w);
      if (it == families().end()) return Error::Format("RestrictAddressFamilies: unknown {}", w);
      filter.families->insert(it->second);
    }
  }
  return filter;
}

int SyscallNumber(std::string_view name) {
  for (const auto& c : kCalls) {
    if (name == c.name) return static_cast<int>(c.number);
  }
  return -1;
}

Error Install(const Filter& filter) {
  Program p;
  // Another architecture's numbering (or x32's, on x86-64) would slip past the checks by
  // number: SystemCallArchitectures=native, which kills the process.
  p.Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0);
  p.Return(SECCOMP_RET_KILL_PROCESS);
  p.LoadNr();
#if defined(__x86_64__)
  p.Jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1);
  p.Return(SECCOMP_RET_KILL_PROCESS);
#endif

  // These checks and the socket one return their refusal before the allow list is reached, so
  // allowing mmap or socket by name does not lift them.
  if (filter.denyWriteExecute) {
    // Memory both writable and executable, made so or made executable later.
    denyWithBits(p, SYS_mmap, 2, PROT_WRITE | PROT_EXEC);
    denyWithBits(p, SYS_mprotect, 2, PROT_EXEC);
    denyWithBits(p, SYS_pkey_mprotect, 2, PROT_EXEC);
    denyWithBits(p, SYS_shmat, 2, SHM_EXEC);
  }
  if (filter.families) {
    size_t n = filter.families->size();
    // Another call skips the argument load, the n family checks, the refusal and the reload, n + 3
    // in all. With families {1, 2, 10} that is 6, and the checks jump 3, 2 and 1 ahead when they
    // match.
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, static_cast<uint8_t>(n + 3));
    p.LoadArgLow(0);
    size_t left = n;
    for (int family : *filter.families) {
      // Past the remaining checks and the refusal, to the reload of the call number.
      p.Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(family), static_cast<uint8_t>(left),
             0);
      --left;
    }
    p.Return(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
    p.LoadNr();
  }

  if (filter.allowed) {
    std::set<long> allow, unknown;
    // Names that kCalls lacks never get a number and drop out here. The sets hold numbers, so two
    // names for one number cost one check.
    for (const auto& c : kCalls) {
      if (filter.allowed->count(c.name)) {
        allow.insert(c.number);
      } else if (!filter.known.count(c.name)) {
        unknown.insert(c.number);
      }
    }
    for (long nr : allow) {
      p.Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
      p.Return(SECCOMP_RET_ALLOW);
    }
    for (long nr : unknown) {
      p.Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
      p.Return(SECCOMP_RET_ERRNO | ENOSYS);
    }
    // Reached by known calls that are not allowed, and by numbers that kCalls does not list.
    p.Return(refusal(filter.errnoValue));
  } else {
    p.Return(SECCOMP_RET_ALLOW);
  }

  // The kernel rejects longer programs; the limit also makes the cast to unsigned short below
  // lossless.
  if (p.Size() > BPF_MAXINSNS) return Error::Format("filter too long: {} instructions", p.Size());
  // Without this flag the kernel lets only a thread with CAP_SYS_ADMIN install a filter, so it
  // must come first. It cannot be cleared, and stays set if the seccomp call then fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error::FromErrno(errno, "prctl", "PR_SET_NO_NEW_PRIVS");
  }
  // Points into the program's vector, so no instruction may be added between here and the call.
  sock_fprog prog{static_cast<unsigned short>(p.Size()), p.Insns().data()};
  // Flags of 0 bind the filter to the calling thread; threads already running keep their own
  // state, so install it before starting any.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    return Error::FromErrno(errno, "seccomp", "SECCOMP_SET_MODE_FILTER");
  }
  return {};
}

}  // namespace sandbox
