// The quality session table: counting, binding to the opening source, its
// caps per prefix and in all, and expiry.
#include "quality_sessions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "prefix_of_text.h"

namespace responder::testing {
namespace {

namespace proto = checker::protocol;
using namespace std::chrono_literals;
using V = QualitySessions::Verdict;

// The port is written through sockaddr_in, so ip has to be IPv4 text. htons puts it in network
// byte order, as socket addresses hold it.
SourceAddress from(const char* ip, std::uint16_t port) {
  sockaddr_storage storage = address(ip);
  reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
  return sourceAddressOf(storage);
}

// Every byte of the session key gets the same value, so two probes belong to one session exactly
// when their key arguments are equal.
proto::QualityProbe probe(std::uint8_t key, std::uint32_t sequence) {
  proto::QualityProbe p;
  p.Session.fill(key);
  p.Sequence = sequence;
  return p;
}

// The steps share one table and one instant, so their order matters: each Count builds on the
// steps before it, and nothing can expire in between.
TEST(QualitySessionsTest, CountsBindsAndAnswersTheArrivals) {
  QualitySessions sessions(QualityLimits{});
  const auto t = Clock::now();
  const SourceAddress player = from("192.0.2.7", 5000);
  struct Step {
    const char* Label;
    std::uint8_t Key;
    std::uint32_t Sequence;
    SourceAddress From;
    V What;
    std::uint32_t Count;
  } steps[] = {
      {"first", 1, 0, player, V::Counted, 1},
      {"next", 1, 1, player, V::Counted, 2},
      {"reordered", 1, 5, player, V::Counted, 3},
      {"duplicate counts again", 1, 5, player, V::Counted, 4},
      {"same key, other port", 1, 2, from("192.0.2.7", 5001), V::OtherSource, 0},
      {"same key, neighbour", 1, 2, from("192.0.2.8", 5000), V::OtherSource, 0},
      {"same key, other network", 1, 2, from("198.51.100.1", 5000), V::OtherSource, 0},
      {"neighbour's own key", 2, 0, from("192.0.2.8", 5000), V::Counted, 1},
      {"first again", 1, 3, player, V::Counted, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Label);
    auto outcome = sessions.record(probe(s.Key, s.Sequence), s.From, prefix("192.0.2.7"), t);
    EXPECT_EQ(outcome.What, s.What);
    EXPECT_EQ(outcome.Count, s.Count);
  }
  auto seen = sessions.arrivals(probe(1, 0).Session, player.IP);
  ASSERT_TRUE(seen.has_value());
  // Key 1 was counted for sequences 0, 1, 5, 5 and 3: five arrivals but four distinct marks.
  // Sequence 2 came only from other sources, so it must leave neither a count nor a mark.
  EXPECT_EQ(seen->Received, 5u);
  for (std::uint32_t s = 0; s < 8; ++s)
    EXPECT_EQ(seen->arrived(s), s == 0 || s == 1 || s == 3 || s == 5) << s;
  // Over TCP the port differs; the address must not.
  EXPECT_FALSE(sessions.arrivals(probe(1, 0).Session, from("192.0.2.8", 5000).IP));
  EXPECT_FALSE(sessions.arrivals(probe(9, 0).Session, player.IP));
}

TEST(QualitySessionsTest, CapsPerPrefixAndInAll) {
  QualityLimits limits;
  limits.MaxSessions = 4;
  limits.PerPrefix = 2;
  QualitySessions sessions(limits);
  auto t = Clock::now();
  auto record = [&](std::uint8_t key, const char* ip) {
    // Each call gets its own instant, so which session has been idle longest is never a tie. Key 1
    // is seen again at 4 ms, which leaves key 2, last seen at 2 ms, as the oldest.
    t += 1ms;
    return sessions.record(probe(key, 0), from(ip, 1), prefix(ip), t).What;
  };
  EXPECT_EQ(record(1, "192.0.2.1"), V::Counted);
  EXPECT_EQ(record(2, "192.0.2.2"), V::Counted);
  EXPECT_EQ(record(3, "192.0.2.3"), V::PrefixFull);  // a third session of 192.0.2.0/24
  EXPECT_EQ(record(1, "192.0.2.1"), V::Counted);     // an open one goes on
  EXPECT_EQ(record(4, "198.51.100.1"), V::Counted);
  EXPECT_EQ(record(5, "203.0.113.1"), V::Counted);
  // Keys 1, 2, 4 and 5; the refused key 3 took no slot.
  EXPECT_EQ(sessions.size(), 4u);
  // Full: the session idle longest (key 2) gives way, and its prefix's room.
  EXPECT_EQ(record(6, "203.0.113.2"), V::Counted);
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions.evicted(), 1u);
  EXPECT_FALSE(sessions.arrivals(probe(2, 0).Session, from("192.0.2.2", 1).IP));
  EXPECT_TRUE(sessions.arrivals(probe(1, 0).Session, from("192.0.2.1", 1).IP));
  EXPECT_EQ(record(7, "192.0.2.7"), V::Counted) << "the evicted session's prefix room is back";
}

TEST(QualitySessionsTest, SpentSessionsAndExpiry) {
  QualityLimits limits;
  limits.MaxRequests = 3;
  limits.Idle = 10s;
  QualitySessions sessions(limits);
  const auto t = Clock::now();
  const SourceAddress a = from("192.0.2.1", 1);
  const SourcePrefix p = prefix("192.0.2.1");
  for (std::uint32_t s = 0; s < 3; ++s)
    EXPECT_EQ(sessions.record(probe(1, s), a, p, t).What, V::Counted);
  // Sequence 3 is new, but the session has used its three requests.
  EXPECT_EQ(sessions.record(probe(1, 3), a, p, t).What, V::Exhausted);
  EXPECT_EQ(sessions.record(probe(2, 0), a, p, t + 5s).What, V::Counted);
  // Key 1 has been idle 9 s, short of the 10 s limit; reaching the limit exactly is enough to
  // expire.
  EXPECT_EQ(sessions.expire(t + 9s), 0u);
  EXPECT_EQ(sessions.expire(t + 10s), 1u);  // key 1, last seen at t
  EXPECT_FALSE(sessions.arrivals(probe(1, 0).Session, a.IP));
  EXPECT_TRUE(sessions.arrivals(probe(2, 0).Session, a.IP));
  // Key 2 was last seen at t + 5s, so its 10 s end here.
  EXPECT_EQ(sessions.expire(t + 15s), 1u);
  EXPECT_EQ(sessions.size(), 0u);
  // A forgotten key starts afresh.
  auto again = sessions.record(probe(1, 0), a, p, t + 20s);
  EXPECT_EQ(again.What, V::Counted);
  // Key 1 was exhausted before it expired; a count of 1 shows that its spent requests were
  // forgotten too.
  EXPECT_EQ(again.Count, 1u);
}

}  // namespace
}  // namespace responder::testing
