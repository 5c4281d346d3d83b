#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/time/duration.h"

namespace platform {

// Per-request timing: what work done on a context's behalf tells the caller that asked for it
// (an HTTP request's trace), on the working thread, as each step ends or starts. Work reports only
// what it did itself; nothing is measured or reported for a context without one.
class Trace {
 public:
  virtual ~Trace() = default;
  // A name resolution that ran (was not answered from a cache) ended now; ok is false when it
  // failed.
  virtual void ResolveEnded(bool ok) = 0;
  // A connect to `address` (ip:port, IPv6 in brackets) starts now.
  virtual void Connecting(std::string_view address) = 0;
};

// The deadline a piece of work runs under, measured on the monotonic clock. A request's
// context carries its client's overall deadline into everything done on its behalf (dialling,
// resolving). A copyable value; the background context has no deadline.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: never expires.
  static Context Background() { return Context(); }

  // A context whose deadline is the earlier of this one's and now + timeout.
  Context WithTimeout(Duration timeout) const;
  // A context whose deadline is the earlier of this one's and the given point.
  Context WithDeadline(Clock::time_point deadline) const;

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

  // A context like this one whose work reports to trace (null: to nobody). The trace must
  // outlive every copy of the context.
  Context WithTrace(Trace* trace) const {
    Context c = *this;
    c.trace_ = trace;
    return c;
  }
  Trace* GetTrace() const { return trace_; }

  // True once the deadline has passed.
  bool Expired() const;

  // The time left before the deadline (never negative), or `cap` when that is sooner or when
  // there is no deadline. Use it to bound one step: min(step limit, time left).
  Duration Remaining(Duration cap) const;

 private:
  std::optional<Clock::time_point> deadline_;
  Trace* trace_ = nullptr;
};

}  // namespace platform
