// Route tracing: the system trace command, bound to the target deadline.
#pragma once

#include <string>
#include <vector>

#include "formats/records.h"
#include "target/deadline.h"

namespace checker {

// Runs the system trace command (platform::traceCommand) for host and returns
// the hops of whatever it printed on standard output until it ended: a
// normal end, an error status and a kill at the deadline all count alike.
// Nothing is started (empty list) when the deadline has already passed or
// when host is neither a host name nor an IP literal. Never fails; prints
// nothing. Host fields of the hops are empty.
std::vector<HopInfo> traceICMP(const Deadline& deadline, const std::string& host);

}  // namespace checker
