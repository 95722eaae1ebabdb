// One return-trace request to a responder's management listener: connect,
// send the signed line, read the answer until the responder closes, and
// check that the answer is the one to this request. Blocks the calling
// thread, within its deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "management_endpoints.h"

namespace reportsvc {

struct TraceAskLimits {
  std::chrono::milliseconds Connect{3000};
  // From the connect to the answer's last byte: the responder's own trace
  // deadline (20 s by default) and some slack.
  std::chrono::milliseconds Answer{30000};
  int MaxHops = 30;
  int Probes = 3;
};

// The trace's JSON as the responder answered it, its MAC checked; an error
// ("refused: REASON", "connect ...: timed out", ...) otherwise. Gives up
// early, with an error, once stop is set.
checker::Result<std::string> askReturnTrace(const ManagementEndpoint& endpoint,
                                            std::uint32_t target, const TraceAskLimits& limits,
                                            const std::atomic<bool>& stop);

}  // namespace reportsvc
