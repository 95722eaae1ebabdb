// Token buckets per source prefix, so that a spoofed source cannot turn the
// UDP responder (whose answer is larger than the request) into an amplifier.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "source_prefix.h"

namespace responder {

using Clock = std::chrono::steady_clock;

class PrefixRateLimiter {
 public:
  enum class Verdict {
    Allowed,
    Dropped,         // the prefix was already being limited
    DroppedEngaged,  // the first drop after a run of allowed answers: worth a log line
    DroppedFull,     // the table of prefixes is full and this prefix is new
  };

  // rate: tokens per second; burst: bucket size; maxPrefixes: table size.
  PrefixRateLimiter(double rate, double burst, std::size_t maxPrefixes);

  Verdict admit(const SourcePrefix& prefix, Clock::time_point now);

  // Forgets prefixes whose bucket has refilled: they behave exactly like a
  // new prefix. Returns the number of limited prefixes that were released,
  // that is, prefixes that had drops and have since refilled.
  std::size_t prune(Clock::time_point now);

  std::size_t size() const { return buckets_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Bucket {
    double Tokens;
    Clock::time_point Updated;
    bool Limiting = false;
  };
  void refill(Bucket& bucket, Clock::time_point now) const;

  double rate_;
  double burst_;
  std::size_t maxPrefixes_;
  std::unordered_map<SourcePrefix, Bucket, PrefixHash> buckets_;
  std::uint64_t dropped_ = 0;
};

}  // namespace responder
