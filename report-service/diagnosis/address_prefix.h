// The block of a given length that holds an address, as text
// ("198.51.100.0/24"): the key that groups addresses of one network.
#pragma once

#include <string>
#include <string_view>

namespace reportsvc {

// IPv4-mapped IPv6 addresses count as their IPv4 address. Empty when the
// text is not an IP address.
std::string addressPrefix(std::string_view address, int bitsV4, int bitsV6);

// The network of a client address, the one rule for it everywhere: the
// player a report stands for, and what the limits count per network. Its
// /24 for IPv4 and its /64 for IPv6 (where one subscriber holds at least a
// /64 and may use every address in it), so one home or one office is one
// player however many addresses or claims it sends.
std::string playerNetwork(std::string_view address);

}  // namespace reportsvc
