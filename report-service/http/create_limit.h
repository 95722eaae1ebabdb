// Limits on report creates, so that no client and no crowd of clients can
// fill the disk, while every player of an outage is still served: hundreds
// of players behind one carrier-grade NAT address or one /24 run the checker
// within minutes when a game server breaks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/token_buckets.h"

namespace reportsvc {

struct CreateLimits {
  // Creates one address may make at once, and one /24 or /64; each refills
  // completely in kCreateRefillHours. 0 turns that limit off.
  std::int64_t PerAddress = 500;
  std::int64_t PerNetwork = 1000;
  // Creates per minute from everyone together; 0 turns it off.
  std::int64_t PerMinute = 600;
  // Of those, the most one /24 or /64 may make in one minute, so the rest
  // of the minute's budget stays for every other network: a quarter, three
  // times the 50 a minute of 500 players behind one /24 within 10 minutes.
  // 0 turns it off.
  std::int64_t PerMinuteNetwork = 150;
};

// A bucket spent to the last token is full again after this long.
inline constexpr std::int64_t kCreateRefillHours = 48;

// Safe from several threads; every call takes constant time.
class CreateLimiter {
 public:
  explicit CreateLimiter(const CreateLimits& limits);

  enum class Which { None, Address, Network, Minute, MinuteNetworkShare };
  struct Refusal {
    std::int64_t RetryAfterSeconds = 0;  // 0: the create is allowed
    std::string_view Reason;
    Which Limit = Which::None;
  };
  // Counts one create from address at nowMs when it is allowed; otherwise
  // counts nothing and says which limit refused it and for how long.
  Refusal admit(std::string_view address, std::int64_t nowMs);

 private:
  TokenBuckets addresses_;
  TokenBuckets networks_;
  std::int64_t perMinute_;
  std::int64_t perMinuteNetwork_;
  std::mutex mutex_;
  std::int64_t minuteStartMs_ = 0;
  std::int64_t minuteCount_ = 0;
  // This minute's creates by network: only networks that created, so at
  // most perMinute_ entries.
  std::unordered_map<std::string, std::int64_t> minuteByNetwork_;
};

}  // namespace reportsvc
