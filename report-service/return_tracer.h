// Asks the responders for return traces, off the network threads and the
// request workers: a stored report with a failing target, or with loss on
// the way back in a quality measurement, hands its targets over here; a few
// threads of this unit's own take them from a bounded queue, claim each in
// the database (one trace per player network and target per interval,
// whichever instance asks), ask the target's responder to trace back to the
// address the service saw the report come from, and store the answer beside
// the report. A full queue drops the ask, never the report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "formats/records.h"
#include "management_endpoints.h"
#include "return_trace_ask.h"
#include "storage/storage.h"

namespace reportsvc {

// The targets of a report worth a trace back: every failing one, and every
// one whose quality measurement lost answers on the way back (loss_down,
// loss_both); host and port, each once.
std::vector<std::pair<std::string, std::int64_t>> returnTraceTargets(const checker::Report& report);

// The IPv4 address a return trace may go to (the responder traces IPv4):
// none for IPv6 or anything else.
std::optional<std::uint32_t> traceableAddress(std::string_view clientAddress);

struct ReturnTracerSettings {
  std::int64_t IntervalMs = 300'000;  // one trace per player network and target this often
  TraceAskLimits Limits;
  std::size_t QueueLength = 64;
  std::size_t Asks = 4;  // at once
};

struct ReturnTracerCounters {
  std::atomic<std::uint64_t> Traced{0};     // and answered with a trace
  std::atomic<std::uint64_t> Failed{0};     // refused, unreachable, too slow
  std::atomic<std::uint64_t> Claimed{0};    // left: the claim was held (here or elsewhere)
  std::atomic<std::uint64_t> QueueFull{0};  // dropped
  std::atomic<std::uint64_t> StorageErrors{0};
};

// The counters as Prometheus text: quorvel_return_traces_total{outcome}.
std::string returnTraceMetrics(const ReturnTracerCounters& counters);

class ReturnTracer {
 public:
  using Endpoints = std::function<std::shared_ptr<const ManagementEndpoints>()>;
  using Clock = std::function<std::int64_t()>;  // Unix ms
  using Log = std::function<void(const std::string&)>;
  using Ask = std::function<checker::Result<std::string>(
      const ManagementEndpoint&, std::uint32_t target, const TraceAskLimits&,
      const std::atomic<bool>& stop)>;

  ReturnTracer(Storage& storage, Endpoints endpoints, ReturnTracerSettings settings, Clock clock,
               Log log, Ask ask = askReturnTrace);
  ~ReturnTracer();  // stops the asks under way (within a tenth of a second) and joins
  ReturnTracer(const ReturnTracer&) = delete;
  ReturnTracer& operator=(const ReturnTracer&) = delete;

  // Hands over the report's targets; never blocks. reportID for a create,
  // keyHash for an update (the ID is looked up on this unit's threads).
  // clientAddress is the address the service saw; the document's
  // player_ip is never taken.
  void offer(const std::string& reportID, const std::string& keyHash,
             const std::string& clientAddress, const checker::Report& report);

  const ReturnTracerCounters& counters() const { return counters_; }

 private:
  struct Task {
    std::string ReportID;
    std::string KeyHash;
    std::string Address;
    std::uint32_t Target = 0;
    std::string Network;
    std::string Host;
    std::int64_t Port = 0;
  };
  void run();
  void handle(Task& task);
  // Whether this instance asked for this network and target lately (so the
  // database need not be asked again); marks it when not.
  bool recentlyClaimed(const std::string& key, std::int64_t now, bool mark);

  Storage& storage_;
  Endpoints endpoints_;
  ReturnTracerSettings settings_;
  Clock clock_;
  Log log_;
  Ask ask_;
  ReturnTracerCounters counters_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  std::map<std::string, std::int64_t> recent_;  // network|host|port -> until (ms)
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace reportsvc
