#include "rate_limit.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace responder {

SourcePrefix prefixOf(const sockaddr_storage& address) {
  SourcePrefix prefix;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    prefix.Bits = ntohl(v4.sin_addr.s_addr) >> 8;
    return prefix;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const std::uint8_t* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      prefix.Bits = (std::uint64_t{bytes[12]} << 16) | (std::uint64_t{bytes[13]} << 8) | bytes[14];
      return prefix;
    }
    prefix.IPv6 = true;
    for (int i = 0; i < 8; ++i) prefix.Bits = (prefix.Bits << 8) | bytes[i];
  }
  return prefix;
}

std::string prefixText(const SourcePrefix& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!prefix.IPv6) {
    in_addr address{};
    address.s_addr = htonl(static_cast<std::uint32_t>(prefix.Bits << 8));
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr address{};
  for (int i = 0; i < 8; ++i)
    address.s6_addr[i] = static_cast<std::uint8_t>(prefix.Bits >> (8 * (7 - i)));
  inet_ntop(AF_INET6, &address, text, sizeof text);
  return std::string(text) + "/64";
}

PrefixRateLimiter::PrefixRateLimiter(double rate, double burst, std::size_t maxPrefixes)
    : rate_(rate), burst_(burst), maxPrefixes_(maxPrefixes) {}

void PrefixRateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.Updated).count();
  if (elapsed > 0) {
    bucket.Tokens = std::min(burst_, bucket.Tokens + elapsed * rate_);
    bucket.Updated = now;
  }
}

PrefixRateLimiter::Verdict PrefixRateLimiter::admit(const SourcePrefix& prefix,
                                                    Clock::time_point now) {
  auto it = buckets_.find(prefix);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxPrefixes_) {
      prune(now);
      if (buckets_.size() >= maxPrefixes_) {
        // Failing closed: a flood of spoofed prefixes must not buy answers.
        ++dropped_;
        return Verdict::DroppedFull;
      }
    }
    it = buckets_.emplace(prefix, Bucket{burst_, now}).first;
  }
  Bucket& bucket = it->second;
  refill(bucket, now);
  if (bucket.Tokens >= 1) {
    bucket.Tokens -= 1;
    return Verdict::Allowed;
  }
  ++dropped_;
  if (bucket.Limiting) return Verdict::Dropped;
  bucket.Limiting = true;
  return Verdict::DroppedEngaged;
}

std::size_t PrefixRateLimiter::prune(Clock::time_point now) {
  std::size_t released = 0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    if (it->second.Tokens >= burst_) {
      if (it->second.Limiting) ++released;
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

}  // namespace responder
