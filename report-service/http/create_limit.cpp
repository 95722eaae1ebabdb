#include "http/create_limit.h"

#include <algorithm>

#include "ip_address.h"

namespace reportsvc {
namespace {

constexpr std::int64_t kMinuteMs = 60 * 1000;

std::int64_t refillMs(std::int64_t capacity) {
  return kCreateRefillHours * 3600 * 1000 / std::max<std::int64_t>(capacity, 1);
}

std::int64_t secondsFor(std::int64_t ms) {
  return std::max<std::int64_t>((ms + 999) / 1000, 1);
}

// The first v4Bytes or v6Bytes of the address ("4:" or "6:" before them),
// so that spellings of one address ("2001:DB8::1", "2001:db8:0::1") agree;
// IPv4-mapped IPv6 counts as its IPv4 address.
std::string addressKey(std::string_view address, std::size_t v4Bytes, std::size_t v6Bytes) {
  auto parsed = checker::parseIPAddress(address);
  if (!parsed) return {};
  const auto& bytes = parsed->Bytes;
  const char* raw = reinterpret_cast<const char*>(bytes.data());
  const bool mapped =
      parsed->V6 &&
      std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return "4:" + std::string(raw + 12, v4Bytes);
  if (!parsed->V6) return "4:" + std::string(raw, v4Bytes);
  return "6:" + std::string(raw, v6Bytes);
}

}  // namespace

std::string clientNetwork(std::string_view address) {
  return addressKey(address, 3, 8);
}

CreateLimiter::CreateLimiter(const CreateLimits& limits)
    : addresses_(limits.PerAddress, refillMs(limits.PerAddress)),
      networks_(limits.PerNetwork, refillMs(limits.PerNetwork)),
      perMinute_(limits.PerMinute),
      // A share of the minute's budget: without that budget there is none.
      perMinuteNetwork_(limits.PerMinute > 0 ? limits.PerMinuteNetwork : 0) {}

CreateLimiter::Refusal CreateLimiter::admit(std::string_view address, std::int64_t nowMs) {
  const std::string network = clientNetwork(address);
  std::string single = addressKey(address, 4, 16);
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
