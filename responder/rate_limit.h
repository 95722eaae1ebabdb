// Token buckets per source prefix, so that a spoofed source cannot turn the
// UDP responder (whose answer is larger than the request) into an amplifier.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "source_prefix.h"

namespace responder {

using Clock = std::chrono::steady_clock;

// Buckets are kept in the order their prefixes were last seen, so that both
// making room in a full table and forgetting refilled buckets cost the same
// whatever the table's size.
class PrefixRateLimiter {
 public:
  enum class Verdict {
    Allowed,
    Dropped,         // the prefix was already being limited
    DroppedEngaged,  // the first drop after a run of allowed answers: worth a log line
  };

  // rate: tokens per second; burst: bucket size; maxPrefixes: table size.
  PrefixRateLimiter(double rate, double burst, std::size_t maxPrefixes);

  // A prefix not in a full table takes the place of the one seen least
  // recently: a flood of new prefixes cannot lock the others out, and each
  // of its prefixes gets no more than a fresh one's burst.
  Verdict admit(const SourcePrefix& prefix, Clock::time_point now);

  // Forgets prefixes whose bucket has refilled: they behave exactly like a
  // new prefix. Walks from the least recently seen and stops at the first
  // bucket not yet full. Returns the number of limited prefixes that were
  // released, that is, prefixes that had drops and have since refilled.
  std::size_t prune(Clock::time_point now);

  std::size_t size() const { return index_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t evicted() const { return evicted_; }

 private:
  struct Bucket {
    SourcePrefix Prefix;
    double Tokens;
    Clock::time_point Updated;
    bool Limiting = false;
  };
  using Order = std::list<Bucket>;  // least recently seen first
  void refill(Bucket& bucket, Clock::time_point now) const;

  double rate_;
  double burst_;
  std::size_t maxPrefixes_;
  Order order_;
  std::unordered_map<SourcePrefix, Order::iterator, PrefixHash> index_;
  std::uint64_t dropped_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace responder
