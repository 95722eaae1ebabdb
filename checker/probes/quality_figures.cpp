/*
 * Turns one recorded stream into loss, order, round-trip, jitter and schedule figures. A pass over
 * the answers builds a table of the first answer to each sequence number, and the later passes
 * read that table. One walks the sent probes to sort the losses and collect delays, another groups
 * the same probes by planned second. Percentiles need sorted input, so each list is sorted before
 * it is read.
 */
#include "probes/quality_figures.h"

#include <algorithm>
#include <cstdlib>

namespace checker {

// Adding 99 before dividing by 100 rounds the rank up: 10 values at p 95 give 1049 / 100 = 10, the
// last one. The clamp keeps the one-based rank inside the vector before 1 comes off for the index.
std::int64_t nearestRank(const std::vector<std::int64_t>& sorted, int p) {
  if (sorted.empty()) return 0;
  std::size_t rank = (sorted.size() * static_cast<std::size_t>(p) + 99) / 100;
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

namespace {

// Half the count is added before the division, so the mean rounds to nearest: 3 and -4 give (7 +
// 1) / 2 = 4.
std::int64_t meanAbsoluteDifference(const std::vector<std::int64_t>& differences) {
  if (differences.empty()) return 0;
  std::int64_t sum = 0;
  for (std::int64_t d : differences) sum += std::llabs(d);
  return (sum + static_cast<std::int64_t>(differences.size()) / 2) /
         static_cast<std::int64_t>(differences.size());
}

}  // namespace

QualityStream streamFigures(const StreamRecord& record) {
  QualityStream out;
  const std::size_t n = record.Sent.size();
  out.Sent = static_cast<std::int64_t>(n);

  // The first answer of each sequence number.
  std::vector<const ReceivedAnswer*> first(n, nullptr);
  std::int64_t highest = -1;
  for (const ReceivedAnswer& answer : record.Answers) {
    if (answer.Sequence >= n) continue;  // never sent: cannot be ours
    // Repeats leave before the order test, so they neither count as reordered nor move highest: 0,
    // 2, 1, 2 gives one reordered and one duplicate.
    if (first[answer.Sequence]) {
      ++out.Duplicated;
      continue;
    }
    first[answer.Sequence] = &answer;
    if (static_cast<std::int64_t>(answer.Sequence) < highest) ++out.Reordered;
    highest = std::max<std::int64_t>(highest, answer.Sequence);
  }

  bool arrivalsKnown = record.Arrivals.has_value();
  // A single answered probe missing from the arrivals discredits them all, and every loss then
  // counts as unknown.
  for (std::size_t s = 0; s < n && arrivalsKnown; ++s)
    if (first[s] && !record.Arrivals->arrived(static_cast<std::uint32_t>(s))) arrivalsKnown = false;

  std::vector<std::int64_t> rtts, schedule;
  std::optional<std::size_t> previous;
  std::vector<std::int64_t> upDiffs, downDiffs;
  for (std::size_t s = 0; s < n; ++s) {
    schedule.push_back(std::max<std::int64_t>(0, record.Sent[s].SentUs - record.Sent[s].PlannedUs));
    const ReceivedAnswer* answer = first[s];
    if (!answer) {
      if (!arrivalsKnown) {
        ++out.LostUnknown;
      } else if (record.Arrivals->arrived(static_cast<std::uint32_t>(s))) {
        ++out.LostDown;
      } else {
        ++out.LostUp;
      }
      // A loss breaks the pair: with 5 lost, 4 and 6 are not compared.
      previous.reset();
      continue;
    }
    ++out.Answered;
    rtts.push_back(answer->ReceivedUs - record.Sent[s].SentUs);
    if (previous) {
      const ReceivedAnswer& before = *first[*previous];
      // With the responder's clock 1000 ahead, delays of 20 and 25 read as 1020 and 1025 and still
      // differ by 5.
      std::int64_t upNow = answer->ResponderUs - record.Sent[s].SentUs;
      std::int64_t upBefore = before.ResponderUs - record.Sent[*previous].SentUs;
      std::int64_t downNow = answer->ReceivedUs - answer->ResponderUs;
      std::int64_t downBefore = before.ReceivedUs - before.ResponderUs;
      upDiffs.push_back(upNow - upBefore);
      downDiffs.push_back(downNow - downBefore);
    }
    previous = s;
  }

  std::vector<std::int64_t> sortedRTT = rtts;
  std::sort(sortedRTT.begin(), sortedRTT.end());
  if (!sortedRTT.empty())
    out.RTT = QualityRTT{sortedRTT.front(), nearestRank(sortedRTT, 50), nearestRank(sortedRTT, 95),
                         nearestRank(sortedRTT, 99), sortedRTT.back()};
  if (!upDiffs.empty()) {
    out.JitterUpUs = meanAbsoluteDifference(upDiffs);
    out.JitterDownUs = meanAbsoluteDifference(downDiffs);
  }
  std::sort(schedule.begin(), schedule.end());
  out.ScheduleErrorUs = nearestRank(schedule, 99);

  // Series by the planned second; probes are in the order of their plan.
  std::vector<std::vector<std::int64_t>> secondRTT;
  for (std::size_t s = 0; s < n; ++s) {
    auto second =
        static_cast<std::size_t>(std::max<std::int64_t>(0, record.Sent[s].PlannedUs) / 1'000'000);
    // Both vectors grow in step, so one index serves both, and a second without probes still gets
    // an entry.
    while (out.Series.size() <= second) {
      out.Series.emplace_back();
      secondRTT.emplace_back();
    }
    ++out.Series[second].Sent;
    if (!first[s]) {
      ++out.Series[second].Lost;
    } else {
      secondRTT[second].push_back(first[s]->ReceivedUs - record.Sent[s].SentUs);
    }
  }
  for (std::size_t second = 0; second < out.Series.size(); ++second) {
    std::vector<std::int64_t>& values = secondRTT[second];
    std::sort(values.begin(), values.end());
    out.Series[second].P50Us = nearestRank(values, 50);
    out.Series[second].MaxUs = values.empty() ? 0 : values.back();
  }
  return out;
}

}  // namespace checker
