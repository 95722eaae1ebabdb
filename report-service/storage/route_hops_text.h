// A route's hops as one column: addresses separated by single spaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reportsvc {

std::string joinRouteHops(const std::vector<std::string>& hops);
std::vector<std::string> splitRouteHops(std::string_view text);

}  // namespace reportsvc
