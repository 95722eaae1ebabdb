// The quality streams the responder is counting: one session per session
// key, bound to the source address (and port) that opened it, kept in a
// bounded table and forgotten when idle. Tested without sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "formats/protocol.h"
#include "source_prefix.h"

namespace responder {

using Clock = std::chrono::steady_clock;

// A source as the kernel gave it: address and port, IPv4 as IPv4-mapped.
struct SourceAddress {
  std::array<std::uint8_t, 16> IP{};
  std::uint16_t Port = 0;
  bool operator==(const SourceAddress&) const = default;
};
SourceAddress sourceAddressOf(const sockaddr_storage& address);

struct QualityLimits {
  std::size_t MaxSessions = 4096;                   // sessions at most (about 0.5 KiB each)
  std::size_t PerPrefix = 16;                       // sessions at most per source /24 or /64
  Clock::duration Idle = std::chrono::seconds(60);  // forgotten this long after the last request
  // Requests counted per session, repeats included; beyond it the session is
  // no longer answered (twice what a stream may send).
  std::uint32_t MaxRequests = 2 * checker::protocol::kMaxQualityProbes;
};

class QualitySessions {
 public:
  enum class Verdict {
    Counted,      // answer it, with Count
    OtherSource,  // the key belongs to a session of another source
    PrefixFull,   // its prefix holds PerPrefix sessions already
    Exhausted,    // the session has had MaxRequests
  };
  struct Outcome {
    Verdict What = Verdict::Counted;
    std::uint32_t Count = 0;  // the session's requests so far, this one included
  };

  explicit QualitySessions(QualityLimits limits);

  // Counts one request. A new key opens a session; in a full table it takes
  // the place of the session idle longest.
  Outcome record(const checker::protocol::QualityProbe& probe, const SourceAddress& from,
                 const SourcePrefix& prefix, Clock::time_point now);

  // Which sequence numbers of session arrived, when it exists and was opened
  // from ip (any port: the question comes over TCP); nothing otherwise.
  std::optional<checker::protocol::Arrivals> arrivals(const checker::protocol::SessionKey& session,
                                                      const std::array<std::uint8_t, 16>& ip) const;

  // Forgets idle sessions; returns how many.
  std::size_t expire(Clock::time_point now);

  std::size_t size() const { return index_.size(); }
  std::uint64_t evicted() const { return evicted_; }

 private:
  struct Session {
    checker::protocol::SessionKey Key{};
    SourceAddress From;
    SourcePrefix Prefix;
    Clock::time_point LastSeen;
    checker::protocol::Arrivals Seen;
  };
  using Order = std::list<Session>;  // least recently seen first
  struct KeyHash {
    PrefixHash Hash;
    std::size_t operator()(const checker::protocol::SessionKey& key) const {
      return Hash(std::span<const std::uint8_t, 16>(key));
    }
  };
  void forget(Order::iterator session);

  QualityLimits limits_;
  Order order_;
  std::unordered_map<checker::protocol::SessionKey, Order::iterator, KeyHash> index_;
  std::unordered_map<SourcePrefix, std::size_t, PrefixHash> perPrefix_;
  std::uint64_t evicted_ = 0;
};

}  // namespace responder
