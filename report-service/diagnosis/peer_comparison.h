// The view across players that a failing verdict adds: of the players who
// checked the same target in the window, how many fail in the player's own
// network and how many elsewhere ("за последний час: не отвечает у 8 из 9
// игроков вашей сети и у 2 из 120 остальных"). Players and their latest
// report are counted as the incidents count them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "diagnosis/ip_owners.h"
#include "storage/storage.h"

namespace reportsvc {

// rows: target summaries (any window; those outside [nowMs - windowMs,
// nowMs] are skipped). playerAddress: where the player's report came from.
// owners (may be null): networks are owners where the table knows them
// (ownerNetworkOf), else the /16 or /48.
PeerComparison comparePeers(const std::vector<TargetSummary>& rows, const std::string& host,
                            std::int64_t port, const std::string& playerAddress, std::int64_t nowMs,
                            std::int64_t windowMs, const IPOwnerTable* owners = nullptr);

// The same over the storage's summaries of the window that ends at nowMs.
Result<PeerComparison> currentPeerComparison(Storage& storage, const std::string& host,
                                             std::int64_t port, const std::string& playerAddress,
                                             std::int64_t nowMs, std::int64_t windowMs,
                                             const IPOwnerTable* owners = nullptr);

// Adds the comparison and its sentence to every failing verdict of the
// diagnosis of report (its targets in the same order), from rows as for
// comparePeers. The report page and the support JSON both show it.
void addPeerComparisons(ReportDiagnosis& diagnosis, const checker::Report& report,
                        const std::vector<TargetSummary>& rows, const std::string& playerAddress,
                        std::int64_t nowMs, std::int64_t windowMs, const IPOwnerTable* owners);

// Adds the comparison to a failing verdict and weighs it: when it settles
// where the fault is (only this player fails; most of the player's network
// fails and nearly nobody elsewhere; most players everywhere fail), the
// sentence says so instead of guessing from the checks, otherwise it gains
// the comparison. network: the player's network as ownerNetworkOf names it.
void weighPeers(TargetVerdict& verdict, const checker::ServerCheck& check,
                const PeerComparison& peers, const std::string& network, std::int64_t windowMs);

// The view across players of a lagging quality verdict, counted as
// comparePeers counts: each player's latest judged stream of the target.
QualityPeers compareQualityPeers(const std::vector<TargetSummary>& rows, const std::string& host,
                                 std::int64_t port, const std::string& playerAddress,
                                 std::int64_t nowMs, std::int64_t windowMs,
                                 const IPOwnerTable* owners = nullptr);

// Adds the view to every lagging quality verdict of the diagnosis (targets
// in the report's order), from rows as for comparePeers: "only you", "most
// of your network" and "everyone" read differently.
void addQualityPeers(ReportDiagnosis& diagnosis, const checker::Report& report,
                     const std::vector<TargetSummary>& rows, const std::string& playerAddress,
                     std::int64_t nowMs, std::int64_t windowMs, const IPOwnerTable* owners);

// The Russian sentences of the view; empty when nobody else measured.
std::string qualityPeersSentence(const QualityPeers& peers, const std::string& network,
                                 std::int64_t windowMs);

// The report-level word when the player's provider fails for most of its
// players.
std::string networkOutageSummary(const std::string& network);

// The Russian sentence; empty when nobody in the window checked the target.
std::string peerComparisonSentence(const PeerComparison& comparison, std::int64_t windowMs);

}  // namespace reportsvc
