// Server list, version and receipt bodies come from the network. Any bytes
// must read without a crash, a hang or deep recursion, and every text that
// comes out must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "formats/records.h"

namespace {

void requireValid(const std::string& text) {
  if (!checker::isValidUTF8(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto list = checker::readServerList(body);
  for (const checker::ServerEntry& entry : list.Value) {
    requireValid(entry.Name);
    requireValid(entry.Host);
  }
  // The same body read twice gives the same answer.
  auto again = checker::readServerList(body);
  if (again.Value != list.Value || again.Err.failed() != list.Err.failed()) __builtin_trap();

  auto version = checker::readVersionInfo(body);
  requireValid(version.Value.Version);

  auto receipt = checker::readReportReceipt(body);
  requireValid(receipt.Value.ID);
  requireValid(receipt.Value.Key);
  requireValid(receipt.Value.URL);
  return 0;
}
