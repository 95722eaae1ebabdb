// The incidents /metrics exports, computed at most once per refresh
// interval however many scrapers ask (two Prometheus servers of a pair, a
// dashboard beside them): a scrape then costs the window's rows once per
// interval, not once per scraper.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "diagnosis/incidents.h"
#include "storage/storage.h"

namespace reportsvc {

// Prometheus's usual scrape interval.
inline constexpr std::int64_t kMetricsRefreshMs = 15'000;

class IncidentsCache {
 public:
  explicit IncidentsCache(std::int64_t refreshMs = kMetricsRefreshMs) : refreshMs_(refreshMs) {}

  // The incidents computed for the same server list (its text) less than
  // refreshMs before nowMs, else those compute() gives now, kept when it
  // succeeds. A scrape that comes while another computes waits for it and
  // takes its answer.
  template <class Compute>
  Result<Incidents> get(const std::string& serverList, std::int64_t nowMs, Compute&& compute) {
    std::lock_guard lock(mutex_);
    if (kept_ && serverList == keptList_ && nowMs >= keptAtMs_ && nowMs - keptAtMs_ < refreshMs_)
      return {*kept_, Error::none()};
    Result<Incidents> found = compute();
    if (found.Err) return found;
    kept_ = std::make_unique<Incidents>(found.Value);
    keptList_ = serverList;
    keptAtMs_ = nowMs;
    return found;
  }

 private:
  const std::int64_t refreshMs_;
  std::mutex mutex_;
  std::unique_ptr<Incidents> kept_;
  std::string keptList_;
  std::int64_t keptAtMs_ = 0;
};

}  // namespace reportsvc
