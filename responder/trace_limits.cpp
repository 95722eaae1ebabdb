/*
 * Decides each start under one mutex, from a count of running traces and the start times kept per
 * /24. A refused start takes no slot and records no time.
 */
#include "trace_limits.h"

namespace responder {

TraceLimits::TraceLimits(std::size_t concurrent, std::size_t perNetwork, std::size_t networks)
    : concurrent_(concurrent), perNetwork_(perNetwork), networks_(networks) {}

LimitRefusal TraceLimits::start(std::uint32_t target, Clock::time_point now) {
  const auto minuteAgo = now - std::chrono::minutes(1);
  std::lock_guard lock(mutex_);
  if (running_ >= concurrent_) return LimitRefusal::Concurrent;
  const std::uint32_t network = target & 0xFFFFFF00u;
  if (!started_.count(network) && started_.size() >= networks_) {
    // A /24 whose newest start is a full minute old no longer limits anything, so it can make
    // room. A /24 already remembered skips this sweep.
    for (auto it = started_.begin(); it != started_.end();)
      it = it->second.back() <= minuteAgo ? started_.erase(it) : std::next(it);
    if (started_.size() >= networks_) return LimitRefusal::Network;
  }
  auto& times = started_[network];
  while (!times.empty() && times.front() <= minuteAgo) times.pop_front();
  if (times.size() >= perNetwork_) return LimitRefusal::Network;
  times.push_back(now);
  ++running_;
  return LimitRefusal::None;
}

void TraceLimits::finish() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
}

}  // namespace responder
