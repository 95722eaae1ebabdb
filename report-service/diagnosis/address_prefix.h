// The block of a given length that holds an address, as text
// ("198.51.100.0/24"): the key that groups addresses of one network.
#pragma once

#include <string>
#include <string_view>

namespace reportsvc {

// IPv4-mapped IPv6 addresses count as their IPv4 address. Empty when the
// text is not an IP address.
std::string addressPrefix(std::string_view address, int bitsV4, int bitsV6);

// The player a report stands for: the network the service saw it come from,
// /24 for IPv4 and /64 for IPv6, so one home or one office is one player
// however many addresses or claims it sends.
std::string playerNetwork(std::string_view address);

}  // namespace reportsvc
