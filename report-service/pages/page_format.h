// Texts the pages make from numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reportsvc {

// "2026-03-14 09:26:53 UTC" from Unix milliseconds (fractions dropped).
// Times outside the years 1970-9999 come out as "? (N ms)": they cannot be
// the service's own clock, and the page should show them rather than lie.
std::string formatUTCTime(std::int64_t unixMs);

// text percent-encoded for a link: the unreserved characters (letters,
// digits, "-._~") and those in alsoKept stay, every other byte is %XX.
std::string percentEncode(std::string_view text, std::string_view alsoKept = "");

}  // namespace reportsvc
