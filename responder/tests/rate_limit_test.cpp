#include "rate_limit.h"

#include <gtest/gtest.h>

#include "prefix_of_text.h"

namespace responder {
namespace {

using testing::address;
using testing::prefix;

using Verdict = PrefixRateLimiter::Verdict;
using namespace std::chrono_literals;

TEST(PrefixRateLimiterTest, BurstThenDropsThenRefill) {
  PrefixRateLimiter limiter(2, 3, 100);
  auto t = Clock::time_point{} + 1000s;
  SourcePrefix p = prefix("192.0.2.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit(p, t), Verdict::Allowed) << i;
  EXPECT_EQ(limiter.admit(p, t), Verdict::DroppedEngaged);
  EXPECT_EQ(limiter.admit(p, t), Verdict::Dropped);
  EXPECT_EQ(limiter.dropped(), 2u);
  // 2 tokens per second: after half a second one more answer.
  EXPECT_EQ(limiter.admit(p, t + 500ms), Verdict::Allowed);
  EXPECT_EQ(limiter.admit(p, t + 500ms), Verdict::Dropped);
  // Another prefix is untouched by the first one's flood.
  EXPECT_EQ(limiter.admit(prefix("192.0.3.1"), t + 500ms), Verdict::Allowed);
}

TEST(PrefixRateLimiterTest, PruneReleasesRefilledPrefixes) {
  PrefixRateLimiter limiter(1, 1, 100);
  auto t = Clock::time_point{} + 1000s;
  SourcePrefix limited = prefix("192.0.2.1");
  SourcePrefix quiet = prefix("198.51.100.1");
  limiter.admit(limited, t);
  EXPECT_EQ(limiter.admit(limited, t), Verdict::DroppedEngaged);
  limiter.admit(quiet, t + 900ms);
  EXPECT_EQ(limiter.prune(t + 1500ms), 1u);  // limited refilled; quiet not yet
  EXPECT_EQ(limiter.size(), 1u);
  // After release a new episode is logged again.
  limiter.admit(limited, t + 1500ms);
  EXPECT_EQ(limiter.admit(limited, t + 1500ms), Verdict::DroppedEngaged);
}

// A full table makes room by forgetting the prefix seen least recently: a
// newcomer is never locked out, and a prefix being limited right now keeps
// its state.
TEST(PrefixRateLimiterTest, FullTableEvictsTheLeastRecentlySeen) {
  PrefixRateLimiter limiter(0.001, 1, 3);  // next to no refill: nothing ages out
  auto t = Clock::time_point{} + 1000s;
  SourcePrefix a = prefix("192.0.2.1"), b = prefix("198.51.100.1"), c = prefix("203.0.113.1");
  SourcePrefix d = prefix("2001:db8::1");
  for (SourcePrefix p : {a, b, c}) {
    EXPECT_EQ(limiter.admit(p, t), Verdict::Allowed);
    EXPECT_EQ(limiter.admit(p, t), Verdict::DroppedEngaged);
  }
  EXPECT_EQ(limiter.admit(a, t + 1s), Verdict::Dropped);  // a seen again: b is now the oldest
  EXPECT_EQ(limiter.admit(d, t + 2s), Verdict::Allowed);  // a newcomer, table full
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_EQ(limiter.evicted(), 1u);
  EXPECT_EQ(limiter.admit(b, t + 3s), Verdict::Allowed);  // b was forgotten, c goes now
  EXPECT_EQ(limiter.admit(a, t + 3s), Verdict::Dropped);  // a is still limited
  EXPECT_EQ(limiter.admit(d, t + 3s), Verdict::DroppedEngaged);
  EXPECT_EQ(limiter.admit(c, t + 4s), Verdict::Allowed);  // c was forgotten
  EXPECT_EQ(limiter.evicted(), 3u);
}

}  // namespace
}  // namespace responder
