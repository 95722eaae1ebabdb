// Redirect targets and report keys are outside input: any bytes must either
// be refused or give a clean http(s) request address that stays the same
// when made again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service_url.h"

namespace {

bool cleanAddress(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the current address, the rest the Location.
  std::size_t split = input.find('\n');
  std::string_view base =
      split == std::string_view::npos ? "http://a/b/c?q" : input.substr(0, split);
  std::string_view reference = split == std::string_view::npos ? input : input.substr(split + 1);
  if (std::optional<std::string> url = checker::resolveURL(base, reference)) {
    if (!cleanAddress(*url)) __builtin_trap();
    if (checker::normaliseURL(*url) != url) __builtin_trap();
  }
  std::string segment = checker::encodePathSegment(input);
  if (segment.find_first_of("/?# ") != std::string::npos) __builtin_trap();
  return 0;
}
