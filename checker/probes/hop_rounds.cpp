/*
 * Gives each usable hop its own thread, which probes it once per period until the window closes,
 * then reduces the round-trip times to a median and a maximum. Thread i writes only hops[i] and
 * times[i]; both vectors get their size before the threads start and are read after the joins, so
 * no lock is needed. lossFromTTL expects the TTL order produced here.
 */
#include "probes/hop_rounds.h"

#include <algorithm>
#include <thread>

#include "probes/quality_figures.h"

namespace checker {

std::vector<QualityHop> probeHops(const std::vector<HopInfo>& trace, platform::TimePoint until,
                                  const TTLProbeMaker& makeProbe, platform::Clock& clock,
                                  platform::Duration every) {
  std::vector<QualityHop> hops;
  for (const HopInfo& hop : trace)
    if (!hop.IP.empty() && hop.TTL >= 1 && hop.TTL <= 64)
      hops.push_back({hop.TTL, hop.IP, 0, 0, 0, 0});
  std::sort(hops.begin(), hops.end(),
            [](const QualityHop& a, const QualityHop& b) { return a.TTL < b.TTL; });
  if (hops.empty()) return hops;

  const platform::TimePoint start = clock.now();
  std::vector<std::vector<std::int64_t>> times(hops.size());
  std::vector<std::thread> workers;
  workers.reserve(hops.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    workers.emplace_back([&, i] {
      TTLProbe probe = makeProbe();
      if (!probe) return;
      // Staggers the hops inside one period: with 4 hops and a period of 1 s they start at 0, 250,
      // 500 and 750 ms.
      const auto offset = every * static_cast<int>(i) / static_cast<int>(hops.size());
      for (int round = 0;; ++round) {
        // Planned from start and not from the previous probe, so a slow answer does not shift
        // later rounds.
        const platform::TimePoint at = start + offset + every * round;
        // A probe that could not wait its full time for an answer is not sent.
        if (at + every > until) break;
        const auto now = clock.now();
        if (at > now) clock.sleepFor(at - now);
        ++hops[i].Sent;
        if (auto answer = probe(static_cast<int>(hops[i].TTL), every)) {
          ++hops[i].Answered;
          times[i].push_back(
              std::chrono::duration_cast<std::chrono::microseconds>(answer->RoundTrip).count());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Where no hop could be probed at all (no ICMP endpoint for this user),
  // there is nothing to report rather than a row of empty hops.
  if (std::all_of(hops.begin(), hops.end(), [](const QualityHop& hop) { return hop.Sent == 0; }))
    return {};
  for (std::size_t i = 0; i < hops.size(); ++i) {
    std::sort(times[i].begin(), times[i].end());
    hops[i].P50Us = nearestRank(times[i], 50);
    hops[i].MaxUs = times[i].empty() ? 0 : times[i].back();
  }
  return hops;
}

std::optional<std::int64_t> lossFromTTL(const std::vector<QualityHop>& hops) {
  auto lossy = [](const QualityHop& hop) { return hop.Sent > 0 && hop.Answered < hop.Sent; };
  if (hops.empty() || !lossy(hops.back())) return std::nullopt;
  // With loss at TTL 3, none at 4, and loss at 5 and 6, the walk back stops at 5.
  std::size_t first = hops.size() - 1;
  while (first > 0 && lossy(hops[first - 1])) --first;
  return hops[first].TTL;
}

}  // namespace checker
