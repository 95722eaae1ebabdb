#include "http/create_limit.h"

#include <algorithm>

#include "diagnosis/address_prefix.h"

namespace reportsvc {
namespace {

constexpr std::int64_t kMinuteMs = 60 * 1000;

std::int64_t refillMs(std::int64_t capacity) {
  return kCreateRefillHours * 3600 * 1000 / std::max<std::int64_t>(capacity, 1);
}

std::int64_t secondsFor(std::int64_t ms) {
  return std::max<std::int64_t>((ms + 999) / 1000, 1);
}

}  // namespace

CreateLimiter::CreateLimiter(const CreateLimits& limits)
    : addresses_(limits.PerAddress, refillMs(limits.PerAddress)),
      networks_(limits.PerNetwork, refillMs(limits.PerNetwork)),
      perMinute_(limits.PerMinute),
      // A share of the minute's budget: without that budget there is none.
      perMinuteNetwork_(limits.PerMinute > 0 ? limits.PerMinuteNetwork : 0) {}

CreateLimiter::Refusal CreateLimiter::admit(std::string_view address, std::int64_t nowMs) {
  const std::string network = playerNetwork(address);
  std::string single = addressPrefix(address, 32, 128);
  if (single.empty()) single = std::string(address);
  // The global budget first: past it, nothing else is looked at.
  std::unique_lock lock(mutex_);
  // A wall clock set back starts a new minute too, rather than freezing
  // this one's counts until it catches up.
  if (nowMs - minuteStartMs_ >= kMinuteMs || nowMs < minuteStartMs_) {
    minuteStartMs_ = nowMs;
    minuteCount_ = 0;
    minuteByNetwork_.clear();
  }
  const std::int64_t minuteLeftSeconds = secondsFor(minuteStartMs_ + kMinuteMs - nowMs);
  if (perMinute_ > 0 && minuteCount_ >= perMinute_)
    return {minuteLeftSeconds, "the service takes no more reports this minute", Which::Minute};
  auto networkMinute = minuteByNetwork_.find(network);
  if (perMinuteNetwork_ > 0 && networkMinute != minuteByNetwork_.end() &&
      networkMinute->second >= perMinuteNetwork_)
    return {minuteLeftSeconds, "the service takes no more reports from this network this minute",
            Which::MinuteNetworkShare};
  // Held across both buckets so that a create is counted in both or neither.
  const std::int64_t addressWait = addresses_.waitMs(single, nowMs);
  const std::int64_t networkWait = network.empty() ? 0 : networks_.waitMs(network, nowMs);
  if (addressWait > 0)
    return {secondsFor(addressWait), "too many reports from this address", Which::Address};
  if (networkWait > 0)
    return {secondsFor(networkWait), "too many reports from this network", Which::Network};
  addresses_.take(single, nowMs);
  if (!network.empty()) networks_.take(network, nowMs);
  ++minuteCount_;
  if (perMinuteNetwork_ > 0) {
    if (networkMinute != minuteByNetwork_.end())
      ++networkMinute->second;
    else
      minuteByNetwork_.emplace(network, 1);
  }
  return {};
}

}  // namespace reportsvc
