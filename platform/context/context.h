#pragma once

#include <chrono>
#include <optional>

#include "platform/errors/errors.h"
#include "platform/time/duration.h"

namespace platform {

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

  // True once the deadline has passed.
  bool Expired() const;

  // The time left before the deadline (never negative), or `cap` when that is sooner or when
  // there is no deadline. Use it to bound one step: min(step limit, time left).
  Duration Remaining(Duration cap) const;

 private:
  std::optional<Clock::time_point> deadline_;
};

}  // namespace platform
