#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform {

// The outcome of a write: how many bytes were taken, and the error that stopped it, if any.
struct WriteResult {
  int64_t n = 0;
  Error err;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p. A result with n < p.size() always carries an error, except from writers that
  // report short writes as a plain count (MultiWriter turns those into "short write").
  virtual WriteResult Write(std::string_view p) = 0;
};

// The process's standard output and standard error. Each Write goes to the operating system
// at once, retrying after partial writes and interruptions; nothing is buffered.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Writes each Write to every writer in order. Stops at the first writer that fails (returning
// its error) or that takes fewer bytes than given (returning "short write"); a line that the
// first writer refuses never reaches the second.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers);
  WriteResult Write(std::string_view p) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace platform
