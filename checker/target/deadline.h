// The deadline handed to every attempt of a target's checks and to its trace.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace checker {

using platform::Clock;
using platform::Duration;
using platform::TimePoint;

// A point in monotonic time after which work must stop. Created by the check
// pass for each target (60 s) and released (destroyed) when the target's
// checks are done; shorter limits are derived from it. Holds no resource
// beyond a reference to its clock, which must outlive it.
class Deadline {
 public:
  Deadline(Clock& clock, TimePoint end) : clock_(&clock), end_(end) {}
  static Deadline fromNow(Clock& clock, Duration d) { return Deadline(clock, clock.now() + d); }

  // Has the deadline passed?
  bool ended() const { return clock_->now() >= end_; }
  // The point in time at which it ends.
  TimePoint when() const { return end_; }
  // Time left, never negative.
  Duration remaining() const {
    auto left = end_ - clock_->now();
    return left > Duration::zero() ? left : Duration::zero();
  }
  // A limit ending d from now, or at this deadline when that comes first.
  Deadline derive(Duration d) const {
    TimePoint candidate = clock_->now() + d;
    return Deadline(*clock_, candidate < end_ ? candidate : end_);
  }
  Clock& clock() const { return *clock_; }

 private:
  Clock* clock_;
  TimePoint end_;
};

// d in whole milliseconds, cut down: the round-trip times reported.
inline std::int64_t wholeMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The target deadline's length.
inline constexpr Duration kTargetTimeout = std::chrono::seconds(60);

}  // namespace checker
