#include "platform/clock.h"

#include <thread>

#include <windows.h>

namespace checker::platform {

namespace {

// steady_clock reads QueryPerformanceCounter on this runtime.
class SteadyClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

std::int64_t fileTimeSeconds(const SYSTEMTIME& st, bool& ok) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) {
    ok = false;
    return 0;
  }
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(v.QuadPart / 10000000ULL);
}

}  // namespace

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

LocalTime localTimeNow() {
  // The zone comes from the system's time zone settings, daylight saving
  // included; the C runtime's localtime would read TZ itself and get named
  // zones wrong.
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  utc.wMilliseconds = 0;
  SYSTEMTIME local{};
  bool ok = SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) != 0;
  std::int64_t offset = 0;
  if (ok) {
    offset = fileTimeSeconds(local, ok) - fileTimeSeconds(utc, ok);
  }
  if (!ok) {
    local = utc;
    offset = 0;
  }
  LocalTime t;
  t.Year = local.wYear;
  t.Month = local.wMonth;
  t.Day = local.wDay;
  t.Hour = local.wHour;
  t.Minute = local.wMinute;
  t.Second = local.wSecond;
  t.OffsetSeconds = static_cast<int>(offset);
  return t;
}

}  // namespace checker::platform
