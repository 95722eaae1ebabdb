#include "diagnosis/incidents.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/ip_address.h"
#include "diagnosis/address_blocks.h"
#include "diagnosis/address_prefix.h"
#include "diagnosis/network_of.h"
#include "diagnosis/quality_verdict.h"

namespace reportsvc {
namespace {

// A hop address that may be named as an incident: it parses, and it is not
// a home, CGNAT or link-local address, which every provider reuses.
std::string incidentHop(const std::string& text) {
  // The canonical form matters as much as the filter: two spellings of one IPv6 address come out
  // as the same text and so share one tally.
  auto address = checker::parseIPAddress(text);
  if (!address || isPlayerSideAddress(*address)) return "";
  return checker::formatIPAddress(*address);
}

// Failing and Answered can both hold: TCP answers while UDP fails. A row in which nothing ran is
// neither, so a false Failing means a pass only when Ran is true.
struct RowState {
  bool Ran = false;
  bool Failing = false;
  bool Answered = false;  // the responder answered over TCP or UDP
};

RowState stateOf(const TargetSummary& row) {
  RowState state;
  state.Ran = row.ICMPRan || row.TCPRan || row.UDPRan;
  // A check that did not run is no failure; one failed check that did run is enough.
  state.Failing =
      (row.ICMPRan && !row.ICMPOK) || (row.TCPRan && !row.TCPOK) || (row.UDPRan && !row.UDPOK);
  state.Answered = (row.TCPRan && row.TCPOK) || (row.UDPRan && row.UDPOK);
  return state;
}

// Whether a is later than b: by creation time, then by ID so the choice
// does not depend on the order rows arrive in.
bool later(const TargetSummary& a, const TargetSummary& b) {
  return std::tie(a.CreatedMs, a.ReportID) > std::tie(b.CreatedMs, b.ReportID);
}

// Players and hops as small numbers: a window holds many rows of few
// distinct texts, and each text is read (parsed) once.
class Names {
 public:
  explicit Names(std::size_t expected) { players_.reserve(expected / 2 + 1); }

  // -1 when the address does not parse.
  int player(const std::string& address) {
    // Stores -1 before parsing, so a text that yields no network keeps that value and is not
    // parsed again when it recurs.
    auto [it, inserted] = players_.try_emplace(address, -1);
    if (!inserted) return it->second;
    const std::string network = playerNetwork(address);
    if (network.empty()) return -1;
    // The map's size is read before the insertion, so IDs run 0, 1, 2 and match the indexes of
    // playerAddress_. Addresses with the same playerNetwork text become one player.
    auto [known, added] = networks_.try_emplace(network, static_cast<int>(networks_.size()));
    if (added) playerAddress_.push_back(address);
    it->second = known->second;
    return it->second;
  }
  // An address of the player, for networkOf.
  const std::string& addressOf(int player) const {
    // Returns the first address seen for that player. The ID must come from player() and not be
    // -1, since the index is not checked.
    return playerAddress_[static_cast<std::size_t>(player)];
  }

  // -1 when the text is no incident hop.
  int hop(const std::string& text) {
    if (text.empty()) return -1;
    auto [it, inserted] = hops_.try_emplace(text, -1);
    if (!inserted) return it->second;
    const std::string canonical = incidentHop(text);
    if (canonical.empty()) return -1;
    // Two maps are needed: hops_ remembers each raw spelling, hopIDs_ gives each canonical address
    // its ID. The ID is also the index into hopNames_, so both must grow together.
    auto [known, added] = hopIDs_.try_emplace(canonical, static_cast<int>(hopNames_.size()));
    if (added) hopNames_.push_back(canonical);
    it->second = known->second;
    return it->second;
  }
  const std::string& hopName(int hop) const { return hopNames_[static_cast<std::size_t>(hop)]; }
  std::size_t hopCount() const { return hopNames_.size(); }

 private:
  std::unordered_map<std::string, int> players_, networks_, hops_, hopIDs_;
  std::vector<std::string> playerAddress_, hopNames_;
};

// Both lists may hold a player several times until distinct() is run on them; their raw sizes are
// not player counts.
struct HopTally {
  std::string Host;
  std::int64_t HostMs = -1;
  std::vector<int> Failing;  // players whose failing routes end here
  std::vector<int> Passing;  // players whose routes passed here
  std::int64_t Reports = 0;
};
using HopTallies = std::unordered_map<int, HopTally>;

// Adds one player's latest route for a target to the hop tallies.
void tallyRoute(HopTallies& hops, Names& names, int player, const TargetSummary& row,
                bool failing) {
  for (const std::string& ip : row.RouteHops) {
    const int hop = names.hop(ip);
    if (hop >= 0) hops[hop].Passing.push_back(player);
  }
  const int end = names.hop(row.EndIP);
  if (end < 0) return;
  HopTally& tally = hops[end];
  // The end hop counts as passed too, even if RouteHops already named it. This keeps Failing a
  // subset of Passing, so a share cannot exceed 1; distinct() removes the repeats.
  tally.Passing.push_back(player);
  if (!failing) return;
  tally.Failing.push_back(player);
  ++tally.Reports;
  // The name comes from the newest failing row that has one, so a later row without a name does
  // not erase it.
  if (!row.EndHost.empty() && row.CreatedMs > tally.HostMs) {
    tally.Host = row.EndHost;
    tally.HostMs = row.CreatedMs;
  }
}

// Reorders and shortens the caller's list. The sort must come first, because std::unique drops
// only adjacent repeats: 4, 2, 4 becomes 2, 4 and gives 2.
std::int64_t distinct(std::vector<int>& players) {
  std::sort(players.begin(), players.end());
  players.erase(std::unique(players.begin(), players.end()), players.end());
  return static_cast<std::int64_t>(players.size());
}

double share(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The network a hop is grouped and named by: the hosting's own hops are
// the hosting's, then the owner, then the /16 or /48.
class HopNetworkNames {
 public:
  explicit HopNetworkNames(const IncidentSettings& settings) : settings_(settings) {}
  std::string operator()(const std::string& ip) const {
    const auto address = checker::parseIPAddress(ip);
    if (address && settings_.ProviderBlocks.contains(*address)) return kHostingNetwork;
    if (address && settings_.Owners && !settings_.ProviderASNs.empty()) {
      const auto owner = settings_.Owners->find(*address);
      if (owner && std::find(settings_.ProviderASNs.begin(), settings_.ProviderASNs.end(),
                             owner->ASN) != settings_.ProviderASNs.end())
        return kHostingNetwork;
    }
    return ownerNetworkOf(ip, settings_.Owners.get());
  }

 private:
  const IncidentSettings& settings_;
};

std::vector<EndHop> ranked(HopTallies& hops, const Names& names, std::int64_t minPlayers,
                           const HopNetworkNames& networkOfHop) {
  std::vector<EndHop> out;
  for (auto& [id, tally] : hops) {
    if (tally.Failing.empty()) continue;
    EndHop hop;
    hop.IP = names.hopName(id);
    hop.Host = tally.Host;
    hop.Players = distinct(tally.Failing);
    hop.Reports = tally.Reports;
    hop.Likely = hop.Players >= minPlayers;
    hop.Network = networkOfHop(hop.IP);
    hop.PlayersPassing = distinct(tally.Passing);
    hop.Share = share(hop.Players, hop.PlayersPassing);
    hop.ShareLowerBound = wilsonLowerBound(hop.Players, hop.PlayersPassing);
    out.push_back(std::move(hop));
  }
  std::sort(out.begin(), out.end(), [](const EndHop& a, const EndHop& b) {
    return std::tie(b.ShareLowerBound, b.Players, a.IP) <
           std::tie(a.ShareLowerBound, a.Players, b.IP);
  });
  return out;
}

// A network's row of players against those who passed it, and the order
// its table goes in: by the share's lower bound, then players, then name.
HopNetwork networkRow(std::string network, std::int64_t players, std::int64_t passing,
                      std::int64_t minPlayers) {
  HopNetwork row;
  row.Network = std::move(network);
  row.Players = players;
  row.PlayersPassing = passing;
  row.Share = share(players, passing);
  row.ShareLowerBound = wilsonLowerBound(players, passing);
  row.Likely = players >= minPlayers;
  return row;
}

void rankNetworks(std::vector<HopNetwork>& networks) {
  std::sort(networks.begin(), networks.end(), [](const HopNetwork& a, const HopNetwork& b) {
    return std::tie(b.ShareLowerBound, b.Players, a.Network) <
           std::tie(a.ShareLowerBound, a.Players, b.Network);
  });
}

std::vector<HopNetwork> byNetwork(const HopTallies& hops, const Names& names,
                                  std::int64_t minPlayers, const HopNetworkNames& networkOfHop) {
  struct Tally {
    std::vector<int> Failing, Passing;
  };
  std::map<std::string, Tally> networks;
  for (const auto& [id, hop] : hops) {
    if (hop.Failing.empty() && hop.Passing.empty()) continue;
    Tally& tally = networks[networkOfHop(names.hopName(id))];
    tally.Failing.insert(tally.Failing.end(), hop.Failing.begin(), hop.Failing.end());
    tally.Passing.insert(tally.Passing.end(), hop.Passing.begin(), hop.Passing.end());
  }
  std::vector<HopNetwork> out;
  for (auto& [network, tally] : networks) {
    if (tally.Failing.empty()) continue;
    out.push_back(
        networkRow(network, distinct(tally.Failing), distinct(tally.Passing), minPlayers));
  }
  rankNetworks(out);
  return out;
}

using LatestRows = std::unordered_map<int, const TargetSummary*>;  // by player

// What a target's figures are made of.
struct TargetTally {
  std::int64_t Reports = 0, ICMPFailed = 0, TCPFailed = 0, UDPFailed = 0;
  std::int64_t ICMPChecked = 0, TCPChecked = 0, UDPChecked = 0;
  LatestRows Latest;
  // By bin, by player: whether the player's latest row in the bin fails,
  // and whether it lags.
  struct BinState {
    bool Failing = false;
    bool Lagging = false;
  };
  std::map<std::int64_t, std::unordered_map<int, BinState>> Bins;
  // By player: the runs of failing rows in the window.
  std::unordered_map<int, std::int64_t> Runs;
};
using TargetTallies = std::map<std::pair<std::string, std::int64_t>, TargetTally>;

// The runs of failing reports in a player's rows, in time order: two or more
// mean the player failed again after passing.
std::int64_t failingRuns(std::vector<const TargetSummary*>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const TargetSummary* a, const TargetSummary* b) { return later(*b, *a); });
  std::int64_t runs = 0;
  bool failing = false;
  for (const TargetSummary* row : rows) {
    const bool now = stateOf(*row).Failing;
    if (now && !failing) ++runs;
    failing = now;
  }
  return runs;
}

void keepLatest(LatestRows& latest, int player, const TargetSummary& row) {
  auto [it, inserted] = latest.emplace(player, &row);
  if (!inserted && later(row, *it->second)) it->second = &row;
}

}  // namespace

// Lower end of the Wilson score interval at 95% (z = 1.96), which ranks a share by how much
// evidence backs it. One failing of 1 gives about 0.21, while 30 of 40 gives about 0.60 and ranks
// higher despite the smaller share. Needs 0 <= failing <= total, or the square root may get a
// negative argument.
double wilsonLowerBound(std::int64_t failing, std::int64_t total) {
  if (total <= 0) return 0.0;
  const double z = 1.96;
  const double n = static_cast<double>(total);
  const double p = static_cast<double>(failing) / n;
  const double z2 = z * z;
  const double centre = p + z2 / (2 * n);
  const double spread = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  // With no failures centre and spread are equal, and rounding could leave a tiny negative number;
  // the clamp prevents that.
  return std::max(0.0, (centre - spread) / (1 + z2 / n));
}

namespace {

// The window is the WindowMs before nowMs, in bins of BinMs from its start;
// the last may be shorter.
Incidents windowOf(std::int64_t nowMs, const IncidentSettings& settings) {
  Incidents incidents;
  incidents.ToMs = nowMs;
  incidents.BinMs = settings.BinMs > 0 ? settings.BinMs : settings.WindowMs;
  incidents.FromMs = nowMs - settings.WindowMs;
  incidents.MinPlayers = settings.MinPlayers;
  return incidents;
}

std::int64_t binCount(const Incidents& incidents) {
  return std::max<std::int64_t>(
      1, (incidents.ToMs - incidents.FromMs + incidents.BinMs - 1) / incidents.BinMs);
}

// The bin of a time in the window; the window's last instant is in the last.
std::int64_t binIndex(const Incidents& incidents, std::int64_t ms) {
  return std::min((ms - incidents.FromMs) / incidents.BinMs, binCount(incidents) - 1);
}

std::set<std::pair<std::string, std::int64_t>> listedTargets(const IncidentSettings& settings) {
  std::set<std::pair<std::string, std::int64_t>> listed;
  for (const checker::ServerEntry& entry : settings.Servers)
    for (std::int64_t port : entry.Ports) listed.insert({entry.Host, port});
  return listed;
}

// The lag of one target's latest rows: per network where loss begins, the
// lagging players against the players whose routes passed a hop of it.
void tallyLag(TargetIncidents& target,
              const std::vector<std::pair<int, const TargetSummary*>>& latest,
              const HopNetworkNames& networkOfHop, std::int64_t minPlayers) {
  std::map<std::string, LagNetwork> networks;
  std::map<std::string, std::string> named;  // hop address -> network, each named once
  auto networkOf = [&](const std::string& ip) -> const std::string& {
    auto [it, added] = named.try_emplace(ip);
    if (added) it->second = networkOfHop(ip);
    return it->second;
  };
  for (const auto& [player, row] : latest) {
    std::set<std::string> passed;
    for (const std::string& ip : row->RouteHops) passed.insert(networkOf(ip));
    if (!row->EndIP.empty()) passed.insert(networkOf(row->EndIP));
    if (lagKind(row->QualityKind)) {
      ++target.LaggingPlayers;
      if (!row->LossFromIP.empty()) {
        const std::string& network = networkOf(row->LossFromIP);
        ++networks[network].Players;
        passed.insert(network);
      }
    }
    for (const std::string& network : passed)
      if (!network.empty()) ++networks[network].PlayersPassing;
  }
  for (const auto& [name, network] : networks) {
    if (network.Players == 0 || name.empty()) continue;
    target.LagNetworks.push_back(
        networkRow(name, network.Players, network.PlayersPassing, minPlayers));
  }
  rankNetworks(target.LagNetworks);
  const LagNetwork* most = nullptr;
  for (const LagNetwork& network : target.LagNetworks)
    if (!most ||
        std::tie(network.Players, most->Network) > std::tie(most->Players, network.Network))
      most = &network;
  if (most && most->Players >= minPlayers && 2 * most->Players > target.LaggingPlayers)
    target.LagIn = most->Network;
}

// The figures of the tallies.
void finishIncidents(Incidents& incidents, TargetTallies& targets, Names& names,
                     const IncidentSettings& settings) {
  const IPOwnerTable* owners = settings.Owners.get();
  const HopNetworkNames networkOfHop(settings);
  HopTallies allHops;
  const std::int64_t bins = binCount(incidents);
  for (auto& [key, tally] : targets) {
    TargetIncidents target;
    target.Host = key.first;
    target.Port = key.second;
    target.Reports = tally.Reports;
    target.ICMPFailed = tally.ICMPFailed;
    target.TCPFailed = tally.TCPFailed;
    target.UDPFailed = tally.UDPFailed;
    target.ICMPChecked = tally.ICMPChecked;
    target.TCPChecked = tally.TCPChecked;
    target.UDPChecked = tally.UDPChecked;
    HopTallies hops;
    std::map<std::string, PlayerNetwork> networks;
    // Players in a fixed order, so nothing below depends on the hash order.
    std::vector<std::pair<int, const TargetSummary*>> latest(tally.Latest.begin(),
                                                             tally.Latest.end());
    std::sort(latest.begin(), latest.end());
    bool answersOthers = false;
    for (const auto& [player, row] : latest) {
      const RowState state = stateOf(*row);
      ++target.Players;
      (state.Failing ? target.FailingPlayers : target.PassingPlayers) += 1;
      if (!state.Failing && state.Answered) answersOthers = true;
      PlayerNetwork& network = networks[ownerNetworkOf(names.addressOf(player), owners)];
      ++network.Players;
      network.FailingPlayers += state.Failing;
      tallyRoute(hops, names, player, *row, state.Failing);
      tallyRoute(allHops, names, player, *row, state.Failing);
    }
    target.FailingForMost = 2 * target.FailingPlayers > target.Players && answersOthers;
    tallyLag(target, latest, networkOfHop, settings.MinPlayers);
    for (const auto& [player, runs] : tally.Runs) {
      target.PlayersFailedInWindow += runs > 0;
      target.IntermittentPlayers += runs > 1;
    }
    target.EndHops = ranked(hops, names, settings.MinPlayers, networkOfHop);
    for (auto& [name, network] : networks) {
      if (network.FailingPlayers == 0) continue;
      network.Network = name;
      target.FailingNetworks.push_back(network);
    }
    std::sort(target.FailingNetworks.begin(), target.FailingNetworks.end(),
              [](const PlayerNetwork& a, const PlayerNetwork& b) {
                return std::tie(b.FailingPlayers, a.Players, a.Network) <
                       std::tie(a.FailingPlayers, b.Players, b.Network);
              });
    if (!target.FailingNetworks.empty() && target.FailingPlayers >= settings.MinPlayers &&
        4 * target.FailingNetworks.front().FailingPlayers >= 3 * target.FailingPlayers)
      target.ConcentratedIn = target.FailingNetworks.front().Network;
    for (std::int64_t bin = 0; bin < bins; ++bin) {
      TimeBin out;
      out.FromMs = incidents.FromMs + bin * incidents.BinMs;
      auto found = tally.Bins.find(bin);
      if (found != tally.Bins.end())
        for (const auto& [player, state] : found->second) {
          (state.Failing ? out.FailingPlayers : out.PassingPlayers) += 1;
          out.LaggingPlayers += state.Lagging;
        }
      target.Bins.push_back(out);
    }
    incidents.Targets.push_back(std::move(target));
  }
  // Networks first: ranked() leaves each hop's players distinct.
  incidents.HopNetworks = byNetwork(allHops, names, settings.MinPlayers, networkOfHop);
  incidents.Hops = ranked(allHops, names, settings.MinPlayers, networkOfHop);
  std::sort(incidents.Targets.begin(), incidents.Targets.end(),
            [](const TargetIncidents& a, const TargetIncidents& b) {
              return std::tie(b.FailingPlayers, a.Host, a.Port) <
                     std::tie(a.FailingPlayers, b.Host, b.Port);
            });
}

}  // namespace

Incidents findIncidents(const std::vector<TargetSummary>& rows, std::int64_t nowMs,
                        const IncidentSettings& settings) {
  Incidents incidents = windowOf(nowMs, settings);
  const auto listed = listedTargets(settings);
  TargetTallies targets;
  std::map<std::pair<std::string, std::int64_t>, std::map<std::int64_t, LatestRows>> binRows;
  // Every row of each player, for the runs of failures.
  std::map<std::pair<std::string, std::int64_t>,
           std::unordered_map<int, std::vector<const TargetSummary*>>>
      history;
  std::unordered_set<std::string_view> reports;
  Names names(rows.size());
  for (const TargetSummary& row : rows) {
    if (row.CreatedMs < incidents.FromMs || row.CreatedMs > nowMs) continue;
    if (!listed.count({row.Host, row.Port})) continue;
    const int player = names.player(row.Player);
    if (player < 0) continue;
    reports.insert(row.ReportID);
    const std::pair<std::string, std::int64_t> key{row.Host, row.Port};
    TargetTally& target = targets[key];
    ++target.Reports;
    target.ICMPChecked += row.ICMPRan;
    target.TCPChecked += row.TCPRan;
    target.UDPChecked += row.UDPRan;
    target.ICMPFailed += row.ICMPRan && !row.ICMPOK;
    target.TCPFailed += row.TCPRan && !row.TCPOK;
    target.UDPFailed += row.UDPRan && !row.UDPOK;
    if (!stateOf(row).Ran) continue;
    keepLatest(target.Latest, player, row);
    history[key][player].push_back(&row);
    keepLatest(binRows[key][binIndex(incidents, row.CreatedMs)], player, row);
  }
  incidents.Reports = static_cast<std::int64_t>(reports.size());
  for (auto& [key, bins] : binRows)
    for (const auto& [bin, latest] : bins)
      for (const auto& [player, row] : latest)
        targets[key].Bins[bin][player] = {stateOf(*row).Failing, lagKind(row->QualityKind)};
  for (auto& [key, players] : history)
    for (auto& [player, rowsOfPlayer] : players)
      targets[key].Runs[player] = failingRuns(rowsOfPlayer);
  finishIncidents(incidents, targets, names, settings);
  return incidents;
}

}  // namespace reportsvc
