// The HTTP(S) server: accepts connections, reads each request within the
// header and body time limits and the body size limit, hands it to the Api,
// writes the answer and logs one line. Slow and idle connections wait on
// asynchronous reads, so they cost no thread.
#pragma once

#include <functional>

#include "http/api.h"
#include "http/client_address.h"
#include "settings.h"

namespace reportsvc {

struct ServerHooks {
  std::function<void()> Reload;     // SIGHUP
  std::function<void()> Periodic;   // every couple of seconds (file watch)
  std::function<void()> Retention;  // at start and then hourly
};

// Listens, serves until SIGTERM or SIGINT, then stops accepting, lets the
// requests in flight finish (at most ten seconds) and returns. Returns 0, or
// 1 when it cannot listen or load the TLS files (the reason is logged).
int runServer(const Settings& settings, Api& api, const TrustedProxies& trusted,
              const ServerHooks& hooks);

}  // namespace reportsvc
