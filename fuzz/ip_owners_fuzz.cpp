// Owner tables come from a download. For any bytes: no line is counted
// twice (a range or malformed, never more than the lines there are), and
// every line that reads as a range on its own holds its start address, for
// which the whole table, overlaps settled, still names an owner.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/ip_owners.h"

namespace {

using reportsvc::IPOwnerTable;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IPOwnerTable table;
  const IPOwnerTable::Counts counts = table.add(text);
  table.build();
  std::size_t lines = 0;
  for (std::string_view line : linesOf(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++lines;
  }
  if (counts.Ranges + counts.Malformed > lines) __builtin_trap();
  if (table.ranges() < (counts.Ranges > 0 ? 1u : 0u)) __builtin_trap();

  // Each line alone.
  for (std::string_view line : linesOf(text)) {
    IPOwnerTable one;
    if (one.add(line).Ranges != 1) continue;
    one.build();
    const std::size_t comma = line.find(',');
    const auto start = checker::parseIPAddress(line.substr(0, comma));
    if (!start) continue;
    if (!one.find(*start)) __builtin_trap();    // a range does not hold its own start
    if (!table.find(*start)) __builtin_trap();  // the whole table lost it
  }
  return 0;
}
