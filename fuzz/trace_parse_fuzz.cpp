// Trace command output is outside input: any bytes must decode to valid
// UTF-8 and parse into well-formed hops without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"
#include "trace_decode.h"
#include "trace_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = checker::fixEncoding(raw);
  if (!checker::isValidUTF8(text)) __builtin_trap();
  for (const checker::HopInfo& hop : checker::parseTraceLines(text)) {
    if (hop.TTL == 0 || hop.Lost != hop.IP.empty() || (hop.Lost && hop.Ms != 0) || hop.Ms < 0 ||
        !hop.Host.empty())
      __builtin_trap();
  }
  // The line parser and the integer reader take raw bytes as well.
  checker::HopLine line = checker::parseHopLine(raw);
  if (line.Ms < 0 || (line.Lost && !line.IP.empty())) __builtin_trap();
  checker::readIntegerPrefix(raw);
  return 0;
}
