// Trace command output is outside input: any bytes must decode to valid
// UTF-8 (by a reading of the UTF-8 table written here, not the product's) and
// parse into well-formed hops without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "strict_utf8.h"
#include "trace/decode.h"
#include "trace/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = checker::fixEncoding(raw);
  if (!fuzzcheck::strictlyValid(text)) __builtin_trap();
  // Text that already is UTF-8 passes through as it is; any other text is
  // read byte by byte as code page 866.
  if (fuzzcheck::strictlyValid(raw)) {
    if (text != raw) __builtin_trap();
  } else {
    std::string expected;
    for (unsigned char byte : raw) {
      char32_t cp = byte < 0x80 ? byte : checker::kCodePage866[byte - 0x80];
      if (cp < 0x80) {
        expected += static_cast<char>(cp);
      } else if (cp < 0x800) {
        expected += static_cast<char>(0xC0 | (cp >> 6));
        expected += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        expected += static_cast<char>(0xE0 | (cp >> 12));
        expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        expected += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    if (text != expected) __builtin_trap();
  }
  for (const checker::HopInfo& hop : checker::parseTraceLines(text)) {
    if (hop.TTL == 0 || hop.Lost != hop.IP.empty() || (hop.Lost && hop.Ms != 0) || hop.Ms < 0 ||
        !hop.Host.empty() || !fuzzcheck::strictlyValid(hop.IP))
      __builtin_trap();
  }
  // The line parser and the integer reader take raw bytes as well.
  checker::HopLine line = checker::parseHopLine(raw);
  if (line.Ms < 0 || (line.Lost && !line.IP.empty())) __builtin_trap();
  checker::readIntegerPrefix(raw);
  return 0;
}
