// Where the loss begins: the persistence rule over a table of routes, and
// the per-hop rounds through the probe seam with scripted routers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "probes/hop_rounds.h"

namespace checker {
namespace {

using namespace std::chrono_literals;

std::vector<QualityHop> route(std::initializer_list<std::pair<int, int>> sentAnswered) {
  std::vector<QualityHop> hops;
  std::int64_t ttl = 0;
  for (auto [sent, answered] : sentAnswered)
    hops.push_back({++ttl, "198.51.100." + std::to_string(ttl), sent, answered, 1, 1});
  return hops;
}

TEST(LossFromTTLTest, Cases) {
  struct Case {
    const char* Label;
    std::vector<QualityHop> Hops;
    std::optional<std::int64_t> From;
  } cases[] = {
      {"clean", route({{10, 10}, {10, 10}, {10, 10}}), std::nullopt},
      {"no hops", {}, std::nullopt},
      {"a middle router limits its answers: not blamed", route({{10, 10}, {10, 4}, {10, 10}}),
       std::nullopt},
      {"the first router limits: not blamed", route({{10, 3}, {10, 10}, {10, 10}}), std::nullopt},
      {"loss begins at hop 2 and persists", route({{10, 10}, {10, 8}, {10, 7}, {10, 8}}), 2},
      {"loss only at the destination", route({{10, 10}, {10, 10}, {10, 9}}), 3},
      {"loss everywhere", route({{10, 9}, {10, 9}, {10, 8}}), 1},
      {"a limiting router before a clean one, then the loss",
       route({{10, 10}, {10, 2}, {10, 10}, {10, 9}, {10, 9}}), 4},
      {"a hop never probed breaks the run", route({{10, 9}, {0, 0}, {10, 9}}), 3},
      {"the destination unprobed", route({{10, 9}, {0, 0}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(lossFromTTL(c.Hops), c.From);
  }
}

// Three routers; the one at TTL 2 answers every other probe, the one at 3
// never; hops without an address are not probed.
TEST(ProbeHopsTest, RoundsPerHopThroughTheSeam) {
  std::mutex mutex;
  std::map<int, int> calls;
  std::atomic<int> opened{0};
  TTLProbeMaker maker = [&]() -> TTLProbe {
    ++opened;
    return [&](int ttl, platform::Duration timeout) -> std::optional<platform::TTLEchoAnswer> {
      EXPECT_EQ(timeout, 20ms);
      int n;
      {
        std::lock_guard lock(mutex);
        n = calls[ttl]++;
      }
      if (ttl == 3 || (ttl == 2 && n % 2 == 1)) return std::nullopt;
      return platform::TTLEchoAnswer{{}, std::chrono::microseconds(1000 * ttl + n), false};
    };
  };
  const std::vector<HopInfo> trace = {{1, "198.51.100.1", "", 1, false},
                                      {2, "198.51.100.2", "", 2, false},
                                      {3, "", "", 0, true},
                                      {4, "192.0.2.21", "", 3, false}};
  auto until = platform::systemClock().now() + 300ms;
  std::vector<QualityHop> hops = probeHops(trace, until, maker, platform::systemClock(), 20ms);
  EXPECT_EQ(opened.load(), 3);
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].TTL, 1);
  EXPECT_EQ(hops[1].TTL, 2);
  EXPECT_EQ(hops[2].TTL, 4);
  EXPECT_EQ(hops[2].IP, "192.0.2.21");
  for (const QualityHop& hop : hops) {
    SCOPED_TRACE(hop.TTL);
    // One probe per 20 ms round while a whole round fits before the end.
    EXPECT_GE(hop.Sent, 12);
    EXPECT_LE(hop.Sent, 15);
    EXPECT_EQ(hop.Sent, calls[static_cast<int>(hop.TTL)]);
  }
  EXPECT_EQ(hops[0].Answered, hops[0].Sent);
  EXPECT_EQ(hops[1].Answered, (hops[1].Sent + 1) / 2);
  EXPECT_EQ(hops[2].Answered, hops[2].Sent);
  EXPECT_EQ(hops[0].P50Us, 1000 + (hops[0].Sent - 1) / 2);
  EXPECT_EQ(hops[0].MaxUs, 1000 + hops[0].Sent - 1);
  EXPECT_EQ(lossFromTTL(hops), std::nullopt) << "hop 2's loss stops at hop 4";

  // A hop whose probe cannot be opened is listed with nothing sent; when no
  // hop's can, there are no hops.
  std::atomic<int> made{0};
  TTLProbeMaker firstFails = [&]() -> TTLProbe {
    if (made++ == 0) return {};
    return [](int, platform::Duration) { return std::optional<platform::TTLEchoAnswer>{}; };
  };
  auto some = probeHops(trace, platform::systemClock().now() + 100ms, firstFails,
                        platform::systemClock(), 20ms);
  ASSERT_EQ(some.size(), 3u);
  int unprobed = 0;
  for (const QualityHop& hop : some) unprobed += hop.Sent == 0;
  EXPECT_EQ(unprobed, 1);
  TTLProbeMaker none = [] { return TTLProbe{}; };
  EXPECT_TRUE(
      probeHops(trace, platform::systemClock().now() + 100ms, none, platform::systemClock(), 20ms)
          .empty());
}

}  // namespace
}  // namespace checker
