/*
 * Turns a list of hops into one space-separated string and back; empty hops are dropped both ways,
 * so positions in the list are not kept.
 */
#include "storage/route_hops_text.h"

namespace reportsvc {

std::string joinRouteHops(const std::vector<std::string>& hops) {
  std::string out;
  for (const std::string& hop : hops) {
    // A hop containing a space would come back from splitRouteHops as two.
    if (hop.empty() || hop.find(' ') != std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += hop;
  }
  return out;
}

std::vector<std::string> splitRouteHops(std::string_view text) {
  std::vector<std::string> hops;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view hop = text.substr(0, space);
    if (!hop.empty()) hops.emplace_back(hop);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return hops;
}

}  // namespace reportsvc
