// The shape of a document a checker makes, checked before anything is
// stored: a document far outside it could only come from a hand-made
// request, and each view of its page would cost the service in proportion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "formats/records.h"

namespace reportsvc {

// The checker traces at most 20 hops; 64 leaves room for a later change.
inline constexpr std::size_t kMaxTraceHops = 64;
// The longest DNS name is 253 bytes; server list names are shorter.
inline constexpr std::size_t kMaxNameBytes = 255;

// Error::none() when report keeps to the limits: at most maxTargets
// targets, at most kMaxTraceHops hops per trace, and at most kMaxNameBytes
// in each name, host and address text; a target's quality member within
// what a checker can measure (the list's bounds, the stream's probe count,
// a series entry per second, hops in TTL order) and consistent with itself
// (answered and lost adding up to sent, percentiles in order, the loss hop
// one of the hops). Otherwise the error says which
// limit the document crossed and where, for the 400 answer.
checker::Error checkDocumentLimits(const checker::Report& report, std::int64_t maxTargets);

}  // namespace reportsvc
