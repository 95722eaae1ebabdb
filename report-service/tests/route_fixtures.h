// Targets for the verdict tests: one whose ICMP check failed, so TCP and UDP
// were skipped, with the route the trace gave.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "formats/records.h"

namespace reportsvc::testing {

inline checker::ServerCheck unreachableVia(std::string name, std::string host,
                                           std::vector<checker::HopInfo> route) {
  checker::ServerCheck check;
  check.Name = std::move(name);
  check.Host = std::move(host);
  check.Port = 27015;
  check.ICMP = {false, 0, "таймаут"};
  check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
  check.ICMPTrace = check.TCPTrace = check.UDPTrace = std::move(route);
  return check;
}

}  // namespace reportsvc::testing
