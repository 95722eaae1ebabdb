/*
 * Makes page text from a Unix time in milliseconds and from arbitrary bytes, as pure functions
 * with no shared state.
 */
#include "pages/page_format.h"

#include <chrono>
#include <cstdio>

namespace reportsvc {

std::string formatUTCTime(std::int64_t unixMs) {
  // The first millisecond of the year 10000.
  constexpr std::int64_t kEndMs = 253402300800000;
  if (unixMs < 0 || unixMs >= kEndMs) return "? (" + std::to_string(unixMs) + " ms)";
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{unixMs}};
  // The day's start is taken off before the clock is split: 86399999 ms is day 0 and 23:59:59,
  // with the last 999 ms floored away.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so a byte such as 0xD0 shifts to 13 and picks D; a negative char would index
  // before kHex.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (c != 0 && alsoKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace reportsvc
