#include "rate_limit.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace responder {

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
