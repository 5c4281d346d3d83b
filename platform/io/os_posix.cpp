/*
 * Implements the console writers with direct write calls on the process's descriptors.
 * PrepareConsole has to run before a write meets a closed pipe, or SIGPIPE ends the process before
 * IsClosed can be asked about EPIPE.
 */
#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "platform/io/io.h"

namespace platform {
namespace {

class FdWriter : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}

  WriteResult Write(std::string_view p) override {
    int64_t done = 0;
    while (done < static_cast<int64_t>(p.size())) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - static_cast<size_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes written before the failure are still counted: if 3 of 10 went out, n is 3 beside
        // the error.
        return {done, Error::FromErrno(errno, "write", name_)};
      }
      done += n;
    }
    return {done, {}};
  }

 private:
  int fd_;
  const char* name_;
};

}  // namespace

std::shared_ptr<Writer> Stdout() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

bool IsClosed(const Error& err) {
  return err && (err.SysCode() == EPIPE || err.SysCode() == EBADF);
}

void PrepareConsole() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
