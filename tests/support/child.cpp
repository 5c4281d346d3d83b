/*
 * Starts a program with a given environment, working directory and output files, then polls,
 * awaits or kills it. The constructor forks and execs, and the other methods share pid_, which is
 * positive while there is a child left to reap. Whichever call reaps the child sets pid_ to -1, so
 * later calls do not signal or wait on a number the system may have reused.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/testsupport/testsupport.h"
#include "platform/text/strings.h"

namespace probe::e2e {

using namespace std::chrono_literals;

std::vector<std::string> ChildEnvironment(std::vector<std::string> first) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    std::string lower = platform::text::ToLower(name);
    // Inherited proxy and certificate settings would change how the child connects, so only those
    // the caller put in `first` remain. Proxy names match in either case: HTTP_PROXY is dropped
    // like http_proxy.
    if (lower == "http_proxy" || lower == "https_proxy" || lower == "no_proxy" ||
        lower == "all_proxy" || name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR") {
      continue;
    }
    first.push_back(std::move(v));
  }
  return first;
}

namespace {

// An output file for the child: appended to, closed in the parent after the fork.
int openOutput(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Child::Child(const ChildOptions& o) {
  // The pointer arrays for execve are built before the fork, because allocating memory in the
  // child is not async-signal-safe.
  std::vector<std::string> argv = o.argv, env = o.env;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int out = o.outFile.empty() ? o.outFd : openOutput(o.outFile);
  const int err = o.errFile.empty() ? o.errFd : openOutput(o.errFile);
  const rlimit limit{o.addressSpace, o.addressSpace};
  if (out >= 0 && err >= 0) pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. A test's own peers may ignore
    // SIGPIPE, and an ignored signal stays ignored across exec: the child starts as a program
    // normally does.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    if (o.addressSpace != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (!o.outFile.empty() && out >= 0) ::close(out);
  if (!o.errFile.empty() && err >= 0) ::close(err);
}

bool Child::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::WaitExit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by signal maps as in a shell: SIGKILL (9) gives 137. A timeout returns -1 and leaves
      // the child running.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void Child::StopAfterWholeRecord(const std::string& file) {
  if (pid_ <= 0) return;
  // The file is read while the child is stopped, so no new record starts between the check and the
  // kill. After 200 tries, about a second of sleeps, the child is killed regardless.
  for (int i = 0; i < 200; ++i) {
    ::kill(pid_, SIGSTOP);
    std::string text = platform::testsupport::ReadFile(file);
    if (text.empty() || text.ends_with("\r\n")) break;
    ::kill(pid_, SIGCONT);
    std::this_thread::sleep_for(5ms);
  }
  Kill();
}

void Child::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace probe::e2e
