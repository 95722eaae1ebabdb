/*
 * Limits spending per key by counting tokens spent rather than tokens left, so a key with no entry
 * counts as full. The public calls take the mutex, look the bucket up through find, which also
 * retires old generations, and work out the earned tokens from the elapsed time; no timer runs.
 */
#include "http/token_buckets.h"

#include <algorithm>

namespace reportsvc {

TokenBuckets::TokenBuckets(std::int64_t capacity, std::int64_t refillMs)
    : capacity_(capacity),
      refillMs_(std::max<std::int64_t>(refillMs, 1)),
      generationMs_(std::max<std::int64_t>(capacity, 1) * std::max<std::int64_t>(refillMs, 1)) {}

// Whole intervals only are credited, and the remainder stays in SinceMs. With refillMs_ 1000,
// Spent 3 and SinceMs 10000, a call at 12500 earns 2, giving Spent 1 and SinceMs 12000.
TokenBuckets::Bucket TokenBuckets::settled(Bucket bucket, std::int64_t nowMs) const {
  if (nowMs <= bucket.SinceMs) return bucket;
  const std::int64_t earned = (nowMs - bucket.SinceMs) / refillMs_;
  if (earned >= bucket.Spent) return Bucket{0, nowMs};
  bucket.Spent -= earned;
  bucket.SinceMs += earned * refillMs_;
  return bucket;
}

TokenBuckets::Bucket* TokenBuckets::find(std::string_view key, std::int64_t nowMs) {
  if (nowMs - generationStartMs_ >= generationMs_) {
    // Whatever sits in previous_ is at least a generation old: full again.
    previous_ = std::move(current_);
    current_ = {};
    // Two generations gone: current_ is as stale as previous_ was.
    if (nowMs - generationStartMs_ >= 2 * generationMs_) previous_ = {};
    generationStartMs_ = nowMs;
  }
  std::string owned(key);
  if (auto it = current_.find(owned); it != current_.end()) return &it->second;
  // A bucket in use moves to current_, or the next change of generation would drop it and forget
  // its spending.
  if (auto it = previous_.find(owned); it != previous_.end()) {
    Bucket moved = it->second;
    previous_.erase(it);
    return &(current_[owned] = moved);
  }
  return nullptr;
}

std::int64_t TokenBuckets::waitLocked(Bucket* bucket, std::int64_t nowMs) const {
  if (!bucket) return 0;
  const Bucket now = settled(*bucket, nowMs);
  if (now.Spent < capacity_) return 0;
  // Above zero here, because settled leaves less than one interval uncounted; takeOrWaitMs relies
  // on it to tell waiting from taking.
  return now.SinceMs + refillMs_ - nowMs;
}

void TokenBuckets::takeLocked(std::string_view key, std::int64_t nowMs) {
  Bucket* bucket = find(key, nowMs);
  Bucket now = bucket ? settled(*bucket, nowMs) : Bucket{0, nowMs};
  if (now.Spent < capacity_) ++now.Spent;
  if (bucket) {
    *bucket = now;
  } else {
    current_[std::string(key)] = now;
  }
}

std::int64_t TokenBuckets::waitMs(std::string_view key, std::int64_t nowMs) {
  if (unlimited()) return 0;
  std::lock_guard lock(mutex_);
  return waitLocked(find(key, nowMs), nowMs);
}

void TokenBuckets::take(std::string_view key, std::int64_t nowMs) {
  if (unlimited()) return;
  std::lock_guard lock(mutex_);
  takeLocked(key, nowMs);
}

std::int64_t TokenBuckets::takeOrWaitMs(std::string_view key, std::int64_t nowMs) {
  if (unlimited()) return 0;
  std::lock_guard lock(mutex_);
  if (std::int64_t wait = waitLocked(find(key, nowMs), nowMs)) return wait;
  takeLocked(key, nowMs);
  return 0;
}

}  // namespace reportsvc
