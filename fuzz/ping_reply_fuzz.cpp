// The system ping command's output is outside text. Any bytes must give the
// time of the first "[Tt]ime[<=]DIGITSms" or the fallback, without a crash;
// a plain reading of the pattern here is the reference.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "probes/icmp.h"

namespace {

// No valid reading is negative, so the fallback cannot be mistaken for one.
constexpr std::int64_t kFallback = -1;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The digits of the leftmost match, if any. A match is anchored at its
// first letter and its digits run to the first non-digit, so the first
// position that matches is the one the pattern finds.
std::optional<std::string_view> firstMatchDigits(std::string_view s) {
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    if ((s[i] != 'T' && s[i] != 't') || s.substr(i + 1, 3) != "ime") continue;
    if (s[i + 4] != '<' && s[i + 4] != '=') continue;
    std::size_t end = i + 5;
    while (end < s.size() && isDigit(s[end])) ++end;
    if (end == i + 5 || s.substr(end, 2) != "ms") continue;
    return s.substr(i + 5, end - i - 5);
  }
  return std::nullopt;
}

std::int64_t expectedTime(std::string_view s) {
  auto digits = firstMatchDigits(s);
  if (!digits) return kFallback;
  std::int64_t value = 0;
  for (char c : *digits) {
    int d = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return kFallback;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  if (checker::parsePingRTT(output, kFallback) != expectedTime(output)) __builtin_trap();
  return 0;
}
