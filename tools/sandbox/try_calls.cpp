// dravlik-seccomp-try CALL...
// Makes each named system call once with arguments that change nothing (a path that does not
// exist, a mapping of its own) and prints "CALL=ok" or "CALL=<errno name>" per line, so that a
// test sees what a filter refuses. "int80" and "x32" make a call through another ABI (x86-64
// only); a filter that refuses other ABIs kills the process there.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <string_view>

namespace {

constexpr const char* kMissing = "/nonexistent-dravlik-seccomp-try";

// -1 and errno set on failure, as the calls themselves.
long attempt(std::string_view call) {
  if (call == "mkdir") return ::mkdir("/nonexistent-dravlik-seccomp-try/x", 0700);
  if (call == "chroot") return ::chroot(kMissing);
  if (call == "swapoff") return ::syscall(SYS_swapoff, kMissing);
  if (call == "mount") return ::mount("none", kMissing, "tmpfs", 0, nullptr);
  if (call == "setpriority") return ::setpriority(PRIO_PROCESS, 0, 1);
  if (call == "mmap-write-exec") {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    return p == MAP_FAILED ? -1 : 0;
  }
  if (call == "mprotect-exec") {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    return ::mprotect(p, 4096, PROT_READ | PROT_EXEC);
  }
  if (call == "socket-inet") return ::socket(AF_INET, SOCK_DGRAM, 0);
  if (call == "socket-unix") return ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (call == "socket-netlink") return ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
#if defined(__x86_64__)
  if (call == "int80") {
    // getpid through the 32-bit ABI (number 20 there).
    long ret = 20;
    asm volatile("int $0x80" : "+a"(ret) : : "memory");
    if (ret < 0) {
      errno = static_cast<int>(-ret);
      return -1;
    }
    return 0;
  }
  if (call == "x32") return ::syscall(0x40000000 | SYS_getpid);
#endif
  errno = EINVAL;
  return -2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    errno = 0;
    long ret = attempt(argv[i]);
    if (ret == -2) {
      fprintf(stderr, "dravlik-seccomp-try: unknown call %s\n", argv[i]);
      return 2;
    }
    const char* name = strerrorname_np(errno);
    printf("%s=%s\n", argv[i], ret >= 0 ? "ok" : (name != nullptr ? name : "?"));
    fflush(stdout);
  }
  return 0;
}
