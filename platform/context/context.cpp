/*
 * Derives contexts as copies whose deadline can move earlier but not later, and measures the time
 * left on the steady clock.
 */
#include "platform/context/context.h"

#include <algorithm>

namespace platform {

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(Clock::now() + timeout.Std());
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  c.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return c;
}

bool Context::Expired() const { return deadline_ && Clock::now() >= *deadline_; }

Duration Context::Remaining(Duration cap) const {
  if (!deadline_) return cap;
  Duration left(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Clock::now()));
  // A passed deadline gives a negative difference, raised to zero before the cap applies.
  if (left < Duration(0)) left = Duration(0);
  return std::min(left, cap);
}

}  // namespace platform
