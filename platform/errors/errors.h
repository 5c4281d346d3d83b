#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace platform {

// An error value. A default-constructed Error means "no error"; any other carries a message
// and may wrap a cause, printing as "context: cause". Cheap to copy, immutable, thread-safe.
class Error {
 public:
  Error() = default;

  // An error with the given message. sysCode is the operating system's error number behind it
  // (errno on POSIX), 0 when there is none.
  static Error New(std::string message, int sysCode = 0);

  // An error whose message is the {fmt} result of the format and arguments.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // An error that reads "context: <cause's message>" and keeps the cause (and its sysCode).
  // Wrapping "no error" gives "no error".
  static Error Wrap(Error cause, std::string context);

  // The error for an operating system error number: "<op> <path>: <reason>", the reason being
  // the system's text in lower case (for example "open dravlik.log: no such file or directory").
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }

  // The whole message; empty for "no error".
  const std::string& Message() const;

  // The wrapped cause, or "no error".
  const Error& Cause() const;

  // The operating system error number of this error or of the first cause that has one; 0 if none.
  int SysCode() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// The operating system's text for an error number, its first letter in lower case ("no such file
// or directory"). On POSIX the number is an errno value; on Windows a Win32 or Winsock error
// code, the usual ones worded as on POSIX so that messages read alike on every platform.
std::string SysCodeText(int code);

// A message from the operating system or a library ("Connection refused") as this program words
// its error texts: the first letter in lower case, when it is an ASCII capital; any other first
// byte, such as the start of a UTF-8 character, stays as it is.
std::string SystemText(std::string message);

}  // namespace platform

// An error prints as its message ("<nil>" for no error), as with %v.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const platform::Error& e, fmt::format_context& ctx) const;
};
