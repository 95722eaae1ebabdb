// Waits to within a fraction of a millisecond, for a paced probe stream.
// Windows wakes a sleeping thread on its timer tick, 15.6 ms by default, so
// a stream every 20 ms needs a timer of its own for as long as it runs.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"

namespace checker::platform {

class PreciseTimer {
 public:
  virtual ~PreciseTimer() = default;
  // Blocks until t has passed (at once when it has). Never returns early;
  // returns late by the timer's resolution at most, as far as the system
  // schedules the thread.
  virtual void sleepUntil(TimePoint t) = 0;
  // What the timer is, for the log of a measurement ("high-resolution
  // waitable timer", "timeBeginPeriod(1)", "clock_nanosleep").
  virtual std::string kind() const = 0;
};

// Windows: a high-resolution waitable timer (Windows 10 1803 and later);
// where there is none, the system timer period set to 1 ms with
// timeBeginPeriod for as long as the timer lives and restored with
// timeEndPeriod when it is destroyed; the last part of every wait is spent
// yielding, so the wake-up is not late by a tick. POSIX: clock_nanosleep on
// the monotonic clock to an absolute time. Never fails: at worst the wait is
// as coarse as the system's sleep.
std::unique_ptr<PreciseTimer> openPreciseTimer();

}  // namespace checker::platform
