// The time left before a deadline, in the whole milliseconds that system
// waits take.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/clock.h"

namespace checker::platform {

// Milliseconds from now until deadline, rounded up so that a wait of that
// length never ends before it, and at most cap; 0 once the deadline has
// passed and for one never set (TimePoint::min()). Compared before
// subtracting: the difference to a deadline that far back would overflow.
inline int millisecondsLeft(TimePoint deadline, int cap = INT_MAX) {
  TimePoint now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, cap));
}

}  // namespace checker::platform
