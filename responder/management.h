// The management listener: off unless --management-port is given. Serves
// one authenticated trace request per TCP connection on its own address and
// port, each on a thread of its own, a few at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "management_request.h"
#include "options.h"
#include "platform/posix/fd.h"
#include "return_trace.h"
#include "trace_limits.h"

namespace responder {

struct ManagementCounters {
  std::atomic<std::uint64_t> Served{0};
  std::atomic<std::uint64_t> Malformed{0};
  std::atomic<std::uint64_t> BadKey{0};
  std::atomic<std::uint64_t> Stale{0};
  std::atomic<std::uint64_t> Replayed{0};
  std::atomic<std::uint64_t> Busy{0};        // nonce cache full, or no connection slot
  std::atomic<std::uint64_t> Target{0};      // targets that are not global unicast
  std::atomic<std::uint64_t> Concurrent{0};  // refused: traces running at the limit
  std::atomic<std::uint64_t> Network{0};     // refused: that /24 traced enough this minute
};

class ManagementListener {
 public:
  // Binds options.ManagementBind:ManagementPort. key is the management key.
  static checker::Result<std::unique_ptr<ManagementListener>> open(const Options& options,
                                                                   std::string key);
  ~ManagementListener();  // stops accepting, ends running traces early, joins

  // "management: served N; refused malformed N, bad-key N, ..."
  std::string countersLine() const;

 private:
  ManagementListener(const Options& options, std::string key);
  void acceptLoop();
  void serve(checker::platform::posix::FD connection);
  std::string handle(const std::string& line);
  void reapFinished();

  Options options_;
  std::string key_;
  RequestGate gate_;
  TraceLimits limits_;
  ManagementCounters counters_;
  checker::platform::posix::FD listener_;
  checker::platform::posix::FD wake_;  // an eventfd: written once to stop
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  struct Worker {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  std::mutex workersMutex_;
  std::list<Worker> workers_;
};

}  // namespace responder
