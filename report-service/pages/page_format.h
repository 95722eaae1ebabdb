// Texts the pages make from numbers.
#pragma once

#include <cstdint>
#include <string>

namespace reportsvc {

// "2026-03-14 09:26:53 UTC" from Unix milliseconds (fractions dropped).
// Times outside the years 1970-9999 come out as "? (N ms)": they cannot be
// the service's own clock, and the page should show them rather than lie.
std::string formatUTCTime(std::int64_t unixMs);

}  // namespace reportsvc
