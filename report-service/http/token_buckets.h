// Token buckets by key: each key may spend Capacity at once, and earns back
// one token every refill interval. Constant time per call; memory is held
// only for keys that spent tokens recently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace reportsvc {

class TokenBuckets {
 public:
  // capacity 0: no limit. refillMs: the time one token takes to come back.
  TokenBuckets(std::int64_t capacity, std::int64_t refillMs);

  // Milliseconds until key holds a token at nowMs (0: it holds one now).
  std::int64_t waitMs(std::string_view key, std::int64_t nowMs);
  // Spends one token of key (the caller checked waitMs first; a bucket
  // already empty stays empty).
  void take(std::string_view key, std::int64_t nowMs);
  // waitMs, and when it is 0, take, at once.
  std::int64_t takeOrWaitMs(std::string_view key, std::int64_t nowMs);

  bool unlimited() const { return capacity_ <= 0; }

 private:
  struct Bucket {
    // Tokens spent and not yet earned back, as of SinceMs.
    std::int64_t Spent = 0;
    std::int64_t SinceMs = 0;
  };
  Bucket* find(std::string_view key, std::int64_t nowMs);
  Bucket settled(Bucket bucket, std::int64_t nowMs) const;
  std::int64_t waitLocked(Bucket* bucket, std::int64_t nowMs) const;
  void takeLocked(std::string_view key, std::int64_t nowMs);

  std::int64_t capacity_;
  std::int64_t refillMs_;
  // Two generations: a bucket untouched for a whole generation is full again
  // (a generation lasts as long as a whole refill), so the older map is
  // dropped at once when a generation ends. The cost is amortised over the
  // inserts that made it, so no call scans.
  std::int64_t generationMs_;
  std::int64_t generationStartMs_ = 0;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> current_;
  std::unordered_map<std::string, Bucket> previous_;
};

}  // namespace reportsvc
