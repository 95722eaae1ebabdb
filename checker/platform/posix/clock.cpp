/*
 * Supplies steady time and sleeping for deadlines and, separately, the wall-clock time in the
 * local zone with its offset from UTC.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace checker::platform {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

LocalTime localTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  LocalTime t;
  // If the local conversion fails, the fields are UTC and the offset is 0 to match.
  if (localtime_r(&now, &tm) == nullptr) {
    gmtime_r(&now, &tm);
    tm.tm_gmtoff = 0;
  }
  // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
  t.Year = tm.tm_year + 1900;
  t.Month = tm.tm_mon + 1;
  t.Day = tm.tm_mday;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  t.Second = tm.tm_sec;
  t.OffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

}  // namespace checker::platform
