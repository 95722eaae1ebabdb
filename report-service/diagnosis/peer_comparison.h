// The view across players that a failing verdict adds: of the players who
// checked the same target in the window, how many fail in the player's own
// network and how many elsewhere ("за последний час: не отвечает у 8 из 9
// игроков вашей сети и у 2 из 120 остальных"). Players and their latest
// report are counted as the incidents count them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace reportsvc {

struct PeerComparison {
  std::int64_t NetworkFailing = 0;  // in the player's network (networkOf), the player included
  std::int64_t NetworkPlayers = 0;
  std::int64_t OtherFailing = 0;  // every other network
  std::int64_t OtherPlayers = 0;
};

// rows: target summaries (any window; those outside [nowMs - windowMs,
// nowMs] are skipped). playerAddress: where the player's report came from.
PeerComparison comparePeers(const std::vector<TargetSummary>& rows, const std::string& host,
                            std::int64_t port, const std::string& playerAddress, std::int64_t nowMs,
                            std::int64_t windowMs);

// The same over the storage's summaries of the window that ends at nowMs.
Result<PeerComparison> currentPeerComparison(Storage& storage, const std::string& host,
                                             std::int64_t port, const std::string& playerAddress,
                                             std::int64_t nowMs, std::int64_t windowMs);

// The Russian sentence; empty when nobody in the window checked the target.
std::string peerComparisonSentence(const PeerComparison& comparison, std::int64_t windowMs);

}  // namespace reportsvc
