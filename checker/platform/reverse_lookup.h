// Reverse name lookup (PTR) of an IP address through the system's resolver.
#pragma once

#include <string>

#include "base/error.h"

namespace checker::platform {

// The first name the system resolver gives for address (an IPv4 or IPv6
// literal), exactly as the resolver gives it: a trailing dot, if any, is
// kept. Fails when address is not an IP literal, when the resolver finds no
// name (the numeric form never counts as a name) or on any resolver error.
//
// Blocks until the resolver answers. The system call has no deadline of its
// own and cannot be abandoned, so a caller that needs one runs the call on a
// thread of its own and stops waiting for it (see trace_resolve). For that,
// the call is safe from many threads at once and touches no static or global
// object of this program but what the process start-up made, which lasts
// until the process is gone: one still running when the process exits does
// no harm. Needs the process start-up (platform/startup.h) to have run.
Result<std::string> reverseLookupName(const std::string& address);

}  // namespace checker::platform
