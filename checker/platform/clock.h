// Clocks: a monotonic reading for elapsed times and deadlines, sleeping, and
// the local wall-clock time with its numeric zone offset.
#pragma once

#include <chrono>

namespace checker::platform {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A source of monotonic time. The real one reads steady_clock; tests hand in
// a fake that advances only when slept on.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current monotonic time; never goes backwards.
  virtual TimePoint now() = 0;
  // Blocks the calling thread for about d (returns at once for d <= 0).
  virtual void sleepFor(Duration d) = 0;
};

// The process-wide real clock. Stateless, safe from any thread.
Clock& systemClock();

// Broken-down local time of one instant.
struct LocalTime {
  int Year = 0;
  int Month = 0;          // 1..12
  int Day = 0;            // 1..31
  int Hour = 0;           // 0..23
  int Minute = 0;         // 0..59
  int Second = 0;         // 0..60
  int OffsetSeconds = 0;  // local time minus UTC, east positive
};

// The current local time of the system's zone. Never fails; falls back to UTC
// with offset 0 when the zone cannot be read.
LocalTime localTimeNow();

}  // namespace checker::platform
