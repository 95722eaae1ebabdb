/*
 * Compares how a target fares for players in the same network as a given player and for everybody
 * else, and words the result as a Russian sentence. Rows are first reduced to the latest usable
 * one per player, then split by network and counted as failing or not. The comparison can run on
 * rows read for one target, or on one set of rows shared by all the failing verdicts of a report.
 */
#include "diagnosis/peer_comparison.h"

#include <map>
#include <tuple>

#include "diagnosis/address_prefix.h"
#include "diagnosis/network_of.h"

namespace reportsvc {
namespace {

// One failed check is enough. A check that did not run says nothing, so its OK flag is ignored.
bool failing(const TargetSummary& row) {
  return (row.ICMPRan && !row.ICMPOK) || (row.TCPRan && !row.TCPOK) || (row.UDPRan && !row.UDPOK);
}

// "игрока" after a number ending in 1 (but not 11), "игроков" otherwise:
// the genitive that follows "из N".
std::string ofPlayers(std::int64_t n, const char* one, const char* many) {
  // 1, 21 and 121 take the singular; 11 and 111 do not, because their last two digits are 11.
  const bool singular = n % 10 == 1 && n % 100 != 11;
  return std::to_string(n) + " " + (singular ? one : many);
}

// Whole hours are shown as hours and the rest as minutes: 60 gives "за последний час", 120 gives
// "за последние 2 ч", 90 gives "за последние 90 мин".
std::string windowText(std::int64_t windowMs) {
  const std::int64_t minutes = windowMs / 60000;
  if (minutes == 60) return "за последний час";
  if (minutes % 60 == 0) return "за последние " + std::to_string(minutes / 60) + " ч";
  return "за последние " + std::to_string(minutes) + " мин";
}

}  // namespace

PeerComparison comparePeers(const std::vector<TargetSummary>& rows, const std::string& host,
                            std::int64_t port, const std::string& playerAddress, std::int64_t nowMs,
                            std::int64_t windowMs, const IPOwnerTable* owners) {
  // Holds pointers into rows, which must stay unchanged while the map is in use.
  std::map<std::string, const TargetSummary*> latest;  // by player
  for (const TargetSummary& row : rows) {
    if (row.Host != host || row.Port != port) continue;
    if (row.CreatedMs < nowMs - windowMs || row.CreatedMs > nowMs) continue;
    // Without this a report in which no check ran would count as a player who does not fail, and
    // could replace an earlier real result.
    if (!row.ICMPRan && !row.TCPRan && !row.UDPRan) continue;
    const std::string player = playerNetwork(row.Player);
    if (player.empty()) continue;
    auto [it, inserted] = latest.emplace(player, &row);
    // The report ID breaks ties in time, so the choice does not depend on the order of rows.
    if (!inserted && std::tie(row.CreatedMs, row.ReportID) >
                         std::tie(it->second->CreatedMs, it->second->ReportID))
      it->second = &row;
  }
  PeerComparison out;
  // Empty when the address cannot be read; then everyone counts among the other players.
  const std::string own = ownerNetworkOf(playerAddress, owners);
  for (const auto& [player, row] : latest) {
    // Players are told apart by playerNetwork but grouped by owner or prefix. The asking player's
    // own report is not left out if rows contains it.
    const bool mine = !own.empty() && ownerNetworkOf(row->Player, owners) == own;
    (mine ? out.NetworkPlayers : out.OtherPlayers) += 1;
    if (failing(*row)) (mine ? out.NetworkFailing : out.OtherFailing) += 1;
  }
  return out;
}

Result<PeerComparison> currentPeerComparison(Storage& storage, const std::string& host,
                                             std::int64_t port, const std::string& playerAddress,
                                             std::int64_t nowMs, std::int64_t windowMs,
                                             const IPOwnerTable* owners) {
  auto rows = storage.targetOutcomesSince(host, port, nowMs - windowMs);
  if (rows.Err) return {{}, rows.Err};
  return {comparePeers(rows.Value, host, port, playerAddress, nowMs, windowMs, owners),
          Error::none()};
}

void addPeerComparisons(ReportDiagnosis& diagnosis, const checker::Report& report,
                        const std::vector<TargetSummary>& rows, const std::string& playerAddress,
                        std::int64_t nowMs, std::int64_t windowMs, const IPOwnerTable* owners) {
  // Verdicts and servers are matched by position, so both lists must be in the same order; the
  // shorter one sets the end.
  for (std::size_t i = 0; i < diagnosis.Targets.size() && i < report.Servers.size(); ++i) {
    TargetVerdict& verdict = diagnosis.Targets[i];
    if (!failingKind(verdict.Kind)) continue;
    const checker::ServerCheck& check = report.Servers[i];
    const PeerComparison found =
        comparePeers(rows, check.Host, check.Port, playerAddress, nowMs, windowMs, owners);
    // With no player to compare, the verdict's peer fields stay as they were.
    if (found.NetworkPlayers + found.OtherPlayers == 0) continue;
    verdict.Peers = found;
    verdict.PeersText = peerComparisonSentence(found, windowMs);
  }
}

// Has three forms: own network only, others only, or both. 3 of 5 and 2 of 8 in an hour read "за
// последний час: не отвечает у 3 из 5 игроков вашей сети и у 2 из 8 остальных".
std::string peerComparisonSentence(const PeerComparison& c, std::int64_t windowMs) {
  if (c.NetworkPlayers + c.OtherPlayers == 0) return "";
  std::string text = windowText(windowMs) + ": не отвечает у ";
  if (c.NetworkPlayers > 0) {
    text += std::to_string(c.NetworkFailing) + " из " +
            ofPlayers(c.NetworkPlayers, "игрока", "игроков") + " вашей сети";
    if (c.OtherPlayers == 0) return text + "; других игроков не было";
    text += " и у ";
  }
  return text + std::to_string(c.OtherFailing) + " из " +
         ofPlayers(c.OtherPlayers, "остального", "остальных") +
         (c.NetworkPlayers > 0 ? "" : " игроков");
}

}  // namespace reportsvc
