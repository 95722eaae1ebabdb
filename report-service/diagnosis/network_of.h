// The network an address belongs to, for grouping hops and players by who
// runs them: for now the /16 (IPv4) or /48 (IPv6) that holds it, so every
// caller goes through this one function and a table of owners can answer
// here instead.
#pragma once

#include <string>
#include <string_view>

namespace reportsvc {

// "198.51.0.0/16", "2001:db8:1::/48"; empty when the text is not an address.
std::string networkOf(std::string_view address);

}  // namespace reportsvc
