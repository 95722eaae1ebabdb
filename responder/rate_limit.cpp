/*
 * Keeps one token bucket per source prefix, in a list ordered by last use with a hash index
 * pointing into it. admit moves a bucket to the back, tops it up for the time passed and spends
 * one token; prune works from the front. Splicing moves list nodes without invalidating the
 * iterators in index_, but adding or removing a bucket must change both.
 */
#include "rate_limit.h"

#include <algorithm>

namespace responder {

PrefixRateLimiter::PrefixRateLimiter(double rate, double burst, std::size_t maxPrefixes)
    : rate_(rate), burst_(burst), maxPrefixes_(maxPrefixes) {
  // Room for the usual load without rehashing on the packet path.
  index_.reserve(std::min<std::size_t>(maxPrefixes_, 65536));
}

void PrefixRateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - bucket.Updated).count();
  if (elapsed > 0) {
    // With rate 20 and burst 40, a bucket at 0 holds 10 tokens after half a second and is capped
    // at 40 after two.
    bucket.Tokens = std::min(burst_, bucket.Tokens + elapsed * rate_);
    bucket.Updated = now;
  }
}

PrefixRateLimiter::Verdict PrefixRateLimiter::admit(const SourcePrefix& prefix,
                                                    Clock::time_point now) {
  auto found = index_.find(prefix);
  if (found != index_.end()) {
    order_.splice(order_.end(), order_, found->second);
  } else if (index_.size() >= maxPrefixes_) {
    // The least recently seen bucket is reused for the newcomer.
    ++evicted_;
    index_.erase(order_.front().Prefix);
    order_.splice(order_.end(), order_, order_.begin());
    order_.back() = Bucket{prefix, burst_, now};
    found = index_.emplace(prefix, std::prev(order_.end())).first;
  } else {
    order_.push_back(Bucket{prefix, burst_, now});
    found = index_.emplace(prefix, std::prev(order_.end())).first;
  }
  Bucket& bucket = *found->second;
  refill(bucket, now);
  if (bucket.Tokens >= 1) {
    bucket.Tokens -= 1;
    return Verdict::Allowed;
  }
  ++dropped_;
  // Limiting is set on the first drop and not cleared here, so a bucket reports DroppedEngaged
  // once, until it is pruned or evicted.
  if (bucket.Limiting) return Verdict::Dropped;
  bucket.Limiting = true;
  return Verdict::DroppedEngaged;
}

std::size_t PrefixRateLimiter::prune(Clock::time_point now) {
  std::size_t released = 0;
  while (!order_.empty()) {
    Bucket& oldest = order_.front();
    refill(oldest, now);
    if (oldest.Tokens < burst_) break;
    if (oldest.Limiting) ++released;
    index_.erase(oldest.Prefix);
    order_.pop_front();
  }
  return released;
}

}  // namespace responder
