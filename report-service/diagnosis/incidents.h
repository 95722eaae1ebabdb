// Incidents across reports: over a window of time, per target the players
// that fail and pass it, and the hops where the routes of failing players
// end, set against how many players' routes passed each hop. A pure function
// of the stored summaries.
//
// A player is the network a report came from (diagnosis/address_prefix.h),
// never what the report claims; per target only each player's latest report
// in the window counts, so a player who failed and then passed is passing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/address_blocks.h"
#include "diagnosis/ip_owners.h"
#include "formats/records.h"
#include "storage/storage.h"

namespace reportsvc {

struct IncidentSettings {
  std::int64_t WindowMs = 60 * 60 * 1000;
  // A hop where the routes of at least this many distinct players end is a
  // likely incident.
  std::int64_t MinPlayers = 5;
  // Only these targets count: a report may name any host.
  std::vector<checker::ServerEntry> Servers;
  std::int64_t BinMs = 5 * 60 * 1000;
  // When set, hops and players are grouped by their owner (AS) where the
  // table knows them (ownerNetworkOf), else by networkOf.
  std::shared_ptr<const IPOwnerTable> Owners;
  // The hosting's own prefixes and AS numbers: a hop there is named
  // kHostingNetwork, whatever the owner table or the prefix says.
  AddressBlocks ProviderBlocks;
  std::vector<std::int64_t> ProviderASNs;
};

// The network name of the hosting's own hops.
inline constexpr const char kHostingNetwork[] = "сеть хостинга";

// The lower bound of the Wilson score interval (z = 1.96) of failing out of
// total: a share that a handful of players cannot raise on their own. 0 when
// total is 0.
double wilsonLowerBound(std::int64_t failing, std::int64_t total);

struct EndHop {
  std::string IP;
  std::string Host;                 // the name last seen for it
  std::int64_t Players = 0;         // distinct players whose failing routes end here
  std::int64_t Reports = 0;         // their latest reports that end here
  bool Likely = false;              // at least MinPlayers players end here
  std::string Network;              // ownerNetworkOf(IP), or kHostingNetwork
  std::int64_t PlayersPassing = 0;  // distinct players whose routes passed this hop
  double Share = 0;                 // Players / PlayersPassing
  double ShareLowerBound = 0;       // what the ranking goes by
};

// Hops grouped by the network (owner) that runs them.
struct HopNetwork {
  std::string Network;
  std::int64_t Players = 0;  // failing players whose routes end in it
  std::int64_t PlayersPassing = 0;
  double Share = 0;
  double ShareLowerBound = 0;
  bool Likely = false;
};

// Players of one network (where their reports came from) and how many of
// them fail a target: failures that gather in one provider's players.
struct PlayerNetwork {
  std::string Network;
  std::int64_t Players = 0;
  std::int64_t FailingPlayers = 0;
};

// Players whose latest report in [FromMs, FromMs + bin) fails or passes,
// and of them those whose latest report there lags.
struct TimeBin {
  std::int64_t FromMs = 0;
  std::int64_t FailingPlayers = 0;
  std::int64_t PassingPlayers = 0;
  std::int64_t LaggingPlayers = 0;
};

// Lagging players of a target by the network where their loss begins (the
// owner of LossFromIP, grouped as the hops are), against the players whose
// routes passed a hop of that network: Players are the lagging players whose
// loss begins in it, ranked and called likely as the hops' networks are.
using LagNetwork = HopNetwork;

struct TargetIncidents {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t Reports = 0;
  std::int64_t Players = 0;
  // Reports whose check ran and failed; a check skipped because ICMP failed
  // is neither a failure nor a pass.
  std::int64_t ICMPFailed = 0;
  std::int64_t TCPFailed = 0;
  std::int64_t UDPFailed = 0;
  std::int64_t ICMPChecked = 0;  // reports in which the check ran
  std::int64_t TCPChecked = 0;
  std::int64_t UDPChecked = 0;
  std::int64_t FailingPlayers = 0;  // players whose latest report fails
  std::int64_t PassingPlayers = 0;  // players whose latest report passes
  // Players with a failing report anywhere in the window, whatever their
  // latest says; of them, those who failed again after passing (two or more
  // runs of failures): intermittent, not recovered.
  std::int64_t PlayersFailedInWindow = 0;
  std::int64_t IntermittentPlayers = 0;
  // Fails for most of its players while its responder answers others.
  bool FailingForMost = false;
  std::vector<EndHop> EndHops;                 // highest share lower bound first
  std::vector<PlayerNetwork> FailingNetworks;  // most failing players first
  // The players' network (owner) that holds at least three quarters of the
  // failing players, when at least MinPlayers fail: a fault of one provider
  // rather than of the route; empty otherwise.
  std::string ConcentratedIn;
  std::vector<TimeBin> Bins;  // oldest first, covering the window
  // Players whose latest report lags (lagKind), and by where their loss
  // begins, highest share lower bound first; LagIn: the network where the
  // loss begins for more than half of the lagging players, when at least
  // MinPlayers lose from there; empty otherwise.
  std::int64_t LaggingPlayers = 0;
  std::vector<LagNetwork> LagNetworks;
  std::string LagIn;
};

struct Incidents {
  std::int64_t FromMs = 0;
  std::int64_t ToMs = 0;
  std::int64_t Reports = 0;  // distinct reports in the window
  std::int64_t MinPlayers = 0;
  std::int64_t BinMs = 0;
  std::vector<EndHop> Hops;              // over all targets, highest share lower bound first
  std::vector<HopNetwork> HopNetworks;   // the same by network
  std::vector<TargetIncidents> Targets;  // the most failing players first
};

// rows: the summaries of the window (older rows are ignored all the same).
Incidents findIncidents(const std::vector<TargetSummary>& rows, std::int64_t nowMs,
                        const IncidentSettings& settings);

}  // namespace reportsvc
