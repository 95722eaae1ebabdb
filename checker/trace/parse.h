// Reading the hop lines of the trace command's output (English and Russian
// Windows tracert, Linux traceroute -n) by the shape of their fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/records.h"

namespace checker {

// What one output line says about a hop. A line that is not a hop line gives
// all fields empty (TTL 0).
struct HopLine {
  std::int64_t TTL = 0;  // hop number from the first field
  std::string IP;        // first non-loopback address, canonical text; or empty
  std::int64_t Ms = 0;   // first positive reply time in whole ms; or 0
  bool Lost = false;     // no usable address on the line
  bool operator==(const HopLine&) const = default;
};

// The hops of a decoded output text in line order, Host left empty. Header
// lines and every line whose hop number is 0 (or that has none) are dropped.
std::vector<HopInfo> parseTraceLines(std::string_view text);

// Reads one line. Never fails: any bytes give some HopLine.
HopLine parseHopLine(std::string_view line);

// Reads text from its start as an integer literal: optional sign, then
// digits, with 0x (hex), 0o or a bare leading 0 (octal) and 0b (binary)
// prefixes in either case; stops at the first character that cannot continue
// the number. Text that does not start with a number, or a number outside the
// 64-bit range, reads as 0.
std::int64_t readIntegerPrefix(std::string_view text);

}  // namespace checker
