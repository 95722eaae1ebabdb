/*
 * Counts the requests of each quality stream in a bounded table. Sessions sit in a list ordered by
 * their last counted request, an index finds them by key, and a count per prefix caps each
 * prefix's share; record and forget keep all three in step. record evicts from the front of the
 * list, expire clears the same end, and arrivals only reads.
 */
#include "quality_sessions.h"

#include <cstring>

#include <netinet/in.h>

namespace responder {

namespace proto = checker::protocol;

// IPv4 becomes ::ffff:a.b.c.d. The port stays in network byte order, and another address family
// gives all zeros.
SourceAddress sourceAddressOf(const sockaddr_storage& address) {
  SourceAddress out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.IP[10] = out.IP[11] = 0xff;
    std::memcpy(out.IP.data() + 12, &v4.sin_addr, 4);
    out.Port = v4.sin_port;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out.IP.data(), &v6.sin6_addr, 16);
    out.Port = v6.sin6_port;
  }
  return out;
}

QualitySessions::QualitySessions(QualityLimits limits) : limits_(limits) {
  index_.reserve(limits_.MaxSessions);
}

// The list node goes last, because its Prefix and Key are still read to clean the two maps.
void QualitySessions::forget(Order::iterator session) {
  auto count = perPrefix_.find(session->Prefix);
  if (count != perPrefix_.end() && --count->second == 0) perPrefix_.erase(count);
  index_.erase(session->Key);
  order_.erase(session);
}

QualitySessions::Outcome QualitySessions::record(const proto::QualityProbe& probe,
                                                 const SourceAddress& from,
                                                 const SourcePrefix& prefix,
                                                 Clock::time_point now) {
  auto found = index_.find(probe.Session);
  if (found == index_.end()) {
    auto& count = perPrefix_[prefix];
    // Tested before any eviction, so a prefix at its cap can't push out the sessions of others.
    if (count >= limits_.PerPrefix) return {Verdict::PrefixFull, 0};
    if (index_.size() >= limits_.MaxSessions) {
      ++evicted_;
      forget(order_.begin());
    }
    // forget() may have dropped the entry count refers to: count again.
    ++perPrefix_[prefix];
    order_.push_back(Session{probe.Session, from, prefix, now, {}});
    found = index_.emplace(probe.Session, std::prev(order_.end())).first;
  } else if (!(found->second->From == from)) {
    // Someone else's key: neither counted nor answered, so a stream's figures
    // and answers belong to the source that opened it alone.
    return {Verdict::OtherSource, 0};
  }
  Session& session = *found->second;
  if (session.Seen.Received >= limits_.MaxRequests) return {Verdict::Exhausted, 0};
  // splice moves the node without invalidating the iterator held in index_. Requests refused above
  // don't get here, so they don't keep a session from going idle.
  order_.splice(order_.end(), order_, found->second);
  session.LastSeen = now;
  ++session.Seen.Received;
  session.Seen.mark(probe.Sequence);
  return {Verdict::Counted, session.Seen.Received};
}

std::optional<proto::Arrivals> QualitySessions::arrivals(
    const proto::SessionKey& session, const std::array<std::uint8_t, 16>& ip) const {
  auto found = index_.find(session);
  if (found == index_.end() || found->second->From.IP != ip) return std::nullopt;
  return found->second->Seen;
}

std::size_t QualitySessions::expire(Clock::time_point now) {
  std::size_t expired = 0;
  while (!order_.empty() && now - order_.front().LastSeen >= limits_.Idle) {
    forget(order_.begin());
    ++expired;
  }
  return expired;
}

}  // namespace responder
