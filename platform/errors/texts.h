#pragma once

// The words of the error texts every module shares that readers of the log key on. Constants
// only, so that a reader shares them without linking anything.

#include <string_view>

namespace platform::texts {

// Between a wrapped error's context and its cause ("request http dns failed: <cause>"), and
// between an operation and the system's reason ("connect: connection refused").
inline constexpr std::string_view kCauseSeparator = ": ";
// A refused connection, in the POSIX wording on every system (strerror's text, lower-cased, on
// POSIX; the table of known codes on Windows).
inline constexpr std::string_view kConnectionRefused = "connection refused";

}  // namespace platform::texts
