// Where the loss begins: every hop of the traced route probed with
// TTL-limited echoes over the stream's window, and the rule that tells a
// path's loss from a router limiting its own ICMP answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "formats/records.h"
#include "platform/clock.h"
#include "platform/ttl_echo.h"

namespace checker {

// One probe of a hop: a TTL-limited echo that waits at most timeout.
// Nothing when no answer came.
using TTLProbe =
    std::function<std::optional<platform::TTLEchoAnswer>(int ttl, platform::Duration timeout)>;
// Makes the probe one hop uses for the whole window (one endpoint each, so
// the hops are probed side by side); an empty function where none can be
// opened.
using TTLProbeMaker = std::function<TTLProbe()>;

// One round a second, as mtr does: a router's "time exceeded" is made by
// its slow path and limited (Linux allows about one a second per source
// after a small burst), so probing a hop faster would measure the limit,
// not the path. The hops of a round are spread over the second rather than
// sent at once, so no router sees a burst of them.
inline constexpr platform::Duration kHopRoundEvery = std::chrono::seconds(1);

// Probes each hop of trace that has an address (TTL 1..64), one round every
// `every` until `until`, each probe waiting until its next round at most.
// Returns one entry per such hop, in TTL order: probes sent, answered, and
// the answers' median and maximum in microseconds (0 when none). Nothing at
// all when no hop's probe could be opened.
std::vector<QualityHop> probeHops(const std::vector<HopInfo>& trace, platform::TimePoint until,
                                  const TTLProbeMaker& makeProbe, platform::Clock& clock,
                                  platform::Duration every = kHopRoundEvery);

// The first hop from which the loss persists to the destination: the start
// of the run of hops, ending with the last one (the destination), at each
// of which at least one probe went unanswered. Nothing when the last hop
// lost nothing. A hop whose loss stops at a later hop is a router limiting
// its ICMP answers and is never named.
std::optional<std::int64_t> lossFromTTL(const std::vector<QualityHop>& hops);

}  // namespace checker
