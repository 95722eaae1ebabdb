// The service's own Prometheus figures: requests by route and status, their
// duration as a histogram, storage errors, the worker queue and the build.
// Route labels come from a fixed list, so no request can add a series.
#pragma once

#include <array>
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

class ServiceMetrics {
 public:
  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,   1,    2.5,   10};

  // label: a route's Label from the route table, which outlives the count.
  void countRequest(std::string_view label, int status, double seconds);
  void countStorageError();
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
};

}  // namespace reportsvc
