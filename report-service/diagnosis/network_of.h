// The network an address belongs to, for grouping hops and players by who
// runs them. networkOf is the fixed /16 (IPv4) or /48 (IPv6) that holds it:
// what the support search stores, so stored rows keep one meaning whatever
// owner table is loaded. ownerNetworkOf names the owner (AS) when a table
// knows the address and falls back to networkOf otherwise; it is for what is
// computed on the fly (incidents, the comparison in a verdict).
#pragma once

#include <string>
#include <string_view>

#include "diagnosis/ip_owners.h"

namespace reportsvc {

// "198.51.0.0/16", "2001:db8:1::/48"; empty when the text is not an address.
std::string networkOf(std::string_view address);

// "AS64510 Example Net" when owners (may be null) knows the address, else
// networkOf(address).
std::string ownerNetworkOf(std::string_view address, const IPOwnerTable* owners);

}  // namespace reportsvc
