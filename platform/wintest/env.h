#pragma once

// Test support on Windows: an environment variable set or removed until the end of a scope;
// child processes started meanwhile inherit it.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform::wintest {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::_putenv_s(name, value != nullptr ? value : "");  // "" removes it on Windows
  }
  ~ScopedEnv() { ::_putenv_s(name_.c_str(), saved_ ? saved_->c_str() : ""); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace platform::wintest
