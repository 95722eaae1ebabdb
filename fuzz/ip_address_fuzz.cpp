// Address text comes from trace output and address-echo answers. Any bytes
// must parse or be refused without a crash; what parses must agree with the
// C library's own parser and write back to a canonical text that reads the
// same again.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = checker::parseIPAddress(text);

  // inet_pton reads up to a NUL, so only texts without one can be compared.
  if (text.find('\0') == std::string_view::npos) {
    std::string terminated(text);
    unsigned char bytes[16];
    bool v4 = inet_pton(AF_INET, terminated.c_str(), bytes) == 1;
    if (v4) {
      if (!parsed || parsed->V6 || std::memcmp(parsed->Bytes.data(), bytes, 4) != 0)
        __builtin_trap();
    }
    bool v6 = !v4 && inet_pton(AF_INET6, terminated.c_str(), bytes) == 1;
    if (v6) {
      if (!parsed || !parsed->V6 || std::memcmp(parsed->Bytes.data(), bytes, 16) != 0)
        __builtin_trap();
    }
    if (!v4 && !v6 && parsed) __builtin_trap();
  }

  if (!parsed) return 0;
  std::string canonical = checker::formatIPAddress(*parsed);
  if (canonical.empty() || canonical.size() > 39) __builtin_trap();
  auto again = checker::parseIPAddress(canonical);
  if (!again || checker::formatIPAddress(*again) != canonical) __builtin_trap();
  if (checker::isLoopback(*again) != checker::isLoopback(*parsed)) __builtin_trap();
  // Only IPv4-mapped addresses change family on the way.
  if (again->V6 == false && parsed->V6 && !(parsed->Bytes[10] == 0xFF && parsed->Bytes[11] == 0xFF))
    __builtin_trap();
  return 0;
}
