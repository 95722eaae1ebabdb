// Local time of the Windows backend agrees with the system's own zone.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/clock.h"

namespace {

// Turns a calendar time into whole seconds by way of FILETIME, which counts 100 ns ticks from the
// start of 1601. No zone is applied, so local and UTC fields can be subtracted directly.
long long secondsOf(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  return static_cast<long long>(
      ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) /
      10000000ULL);
}

TEST(WindowsClock, LocalTimeMinusOffsetIsUTCAndOffsetIsTheZoneBias) {
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  auto local = checker::platform::localTimeNow();
  long long localSeconds =
      secondsOf(local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second);
  long long utcSeconds =
      secondsOf(utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
  // The two clocks are read one after the other, so a second may turn over between them; hence the
  // tolerance of 2.
  EXPECT_LE(std::llabs(localSeconds - local.OffsetSeconds - utcSeconds), 2);

  TIME_ZONE_INFORMATION zone{};
  DWORD which = GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  // Windows defines the bias as UTC minus local time in minutes, the opposite sign to
  // OffsetSeconds. With a Bias of -60 and a DaylightBias of -60, the sum is -120 and the offset is
  // 7200 seconds.
  EXPECT_EQ(local.OffsetSeconds, -bias * 60);
}

}  // namespace
