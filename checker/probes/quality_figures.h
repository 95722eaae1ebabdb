// The quality stream's figures from what the stream recorded: pure
// arithmetic, no clock and no socket.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/protocol.h"
#include "formats/records.h"

namespace checker {

// One probe as sent. Times in microseconds of the checker's clock from the
// stream's start.
struct SentProbe {
  std::int64_t PlannedUs = 0;
  std::int64_t SentUs = 0;
};

// One valid answer as it came, in the order answers came.
struct ReceivedAnswer {
  std::uint32_t Sequence = 0;
  std::int64_t ReceivedUs = 0;   // the checker's clock, from the stream's start
  std::int64_t ResponderUs = 0;  // the responder's clock (any origin)
};

struct StreamRecord {
  std::vector<SentProbe> Sent;  // by sequence number
  std::vector<ReceivedAnswer> Answers;
  // What the responder says arrived; none when the question failed.
  std::optional<protocol::Arrivals> Arrivals;
};

// The figures:
// - answered: sequence numbers with an answer; a second answer to one is a
//   duplicate, and an answer whose sequence is below one answered before it
//   is reordered;
// - a probe without an answer is lost up when the responder did not see it,
//   down when it did, unknown when the arrivals are unknown or contradict the
//   answers (an answered probe the responder says it never saw);
// - round trips from each probe's measured send time to its first answer,
//   percentiles by nearest rank;
// - jitter per direction: the mean absolute difference of the one-way delays
//   of consecutive sequence numbers both answered (irtt's mean IPDV); each
//   one-way delay holds the unknown offset between the two clocks, which the
//   difference cancels;
// - schedule error: p99 of measured minus planned send time (0 at least);
// - series: per second of the plan, probes sent, lost, and the round trips'
//   median and maximum (0 when none came back).
QualityStream streamFigures(const StreamRecord& record);

// The value at percentile p (0 < p <= 100) of sorted values by nearest rank;
// 0 for none.
std::int64_t nearestRank(const std::vector<std::int64_t>& sorted, int p);

}  // namespace checker
