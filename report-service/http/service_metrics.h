// The service's own Prometheus figures: requests by route and status, their
// duration as a histogram, storage errors, refusals by the limit that made
// them, the worker queue and the build. Route and limit labels come from
// fixed lists, so no request can add a series.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace reportsvc {

// The route label of a request path: one of the service's routes with keys,
// tokens and file names left out, or "other" (the route table's).
std::string_view routeLabel(std::string_view path);

// The limits a request or connection can be refused (or cut) by. The
// "_network_share" ones are one network's share of a budget every network
// draws on.
enum class Limit {
  Connections,
  ConnectionsNetwork,
  BodyMemory,
  BodyMemoryNetworkShare,
  AnswerMemory,
  AnswerMemoryNetworkShare,
  WorkQueue,
  WorkQueueNetworkShare,
  CreatesMinute,
  CreatesMinuteNetworkShare,
  CreatesAddress,
  CreatesNetwork,
  UpdatesKey,
  SignInsNetwork,
  SendRate,  // an answer cut: its write timed out or went below the minimum rate
};
inline constexpr std::size_t kLimitCount = static_cast<std::size_t>(Limit::SendRate) + 1;

// The label of a limit in quorvel_limit_refusals_total.
std::string_view limitLabel(Limit limit);

class ServiceMetrics {
 public:
  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,   1,    2.5,   10};

  // label: a route's Label from the route table, which outlives the count.
  void countRequest(std::string_view label, int status, double seconds);
  void countStorageError();
  // Safe from any thread without a lock: counted on the network threads.
  void countRefusal(Limit limit) {
    refusals_[static_cast<std::size_t>(limit)].fetch_add(1, std::memory_order_relaxed);
  }
  // Requests waiting for a worker; the gauge is left out until it is set.
  void setQueueLength(std::function<std::size_t()> queueLength);

  // The text of every figure, for GET /metrics.
  std::string text(std::string_view version) const;

 private:
  struct Durations {
    std::array<std::uint64_t, kBuckets.size()> Buckets{};  // not cumulative
    std::uint64_t Count = 0;
    double Sum = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::string_view, int>, std::uint64_t> requests_;
  std::map<std::string_view, Durations> durations_;
  std::uint64_t storageErrors_ = 0;
  std::function<std::size_t()> queueLength_;
  std::array<std::atomic<std::uint64_t>, kLimitCount> refusals_{};
};

}  // namespace reportsvc
