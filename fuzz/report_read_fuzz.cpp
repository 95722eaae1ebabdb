// Report documents are the request bodies the report service stores. Any
// bytes must read without a crash, a hang or deep recursion; what is
// accepted holds valid UTF-8 only and survives a write and a second read
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records.h"
#include "text.h"

namespace {

void requireValid(const std::string& text) {
  if (!checker::isValidUTF8(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = checker::readReport(body);
  if (read.Err) {
    if (!(read.Value == checker::Report{})) __builtin_trap();
    return 0;
  }
  const checker::Report& report = read.Value;
  for (const std::string* text : {&report.Timestamp, &report.OS, &report.Version, &report.PlayerIP})
    requireValid(*text);
  for (const checker::ServerCheck& check : report.Servers) {
    requireValid(check.Name);
    requireValid(check.Host);
    for (const auto* result : {&check.ICMP, &check.TCP, &check.UDP}) requireValid(result->Err);
    for (const auto* trace : {&check.ICMPTrace, &check.TCPTrace, &check.UDPTrace})
      for (const checker::HopInfo& hop : *trace) {
        requireValid(hop.IP);
        requireValid(hop.Host);
      }
  }
  auto again = checker::readReport(checker::writeReport(report));
  if (again.Err || !(again.Value == report)) __builtin_trap();
  return 0;
}
