#include "diagnosis/incidents.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "diagnosis/address_blocks.h"
#include "diagnosis/address_prefix.h"
#include "diagnosis/network_of.h"
#include "ip_address.h"

namespace reportsvc {
namespace {

// A hop address that may be named as an incident: it parses, and it is not
// a home, CGNAT or link-local address, which every provider reuses.
std::string incidentHop(const std::string& text) {
  auto address = checker::parseIPAddress(text);
  if (!address || isPlayerSideAddress(*address)) return "";
  return checker::formatIPAddress(*address);
}

struct RowState {
  bool Ran = false;
  bool Failing = false;
  bool Answered = false;  // the responder answered over TCP or UDP
};

RowState stateOf(const TargetSummary& row) {
  RowState state;
  state.Ran = row.ICMPRan || row.TCPRan || row.UDPRan;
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

struct HopTally {
  std::string Host;
  std::set<std::string> Failing;  // players whose failing routes end here
  std::set<std::string> Passing;  // players whose routes passed here
  std::int64_t Reports = 0;
};
using HopTallies = std::map<std::string, HopTally>;

// Adds one player's latest route for a target to the hop tallies.
void tallyRoute(HopTallies& hops, const std::string& player, const TargetSummary& row,
                bool failing) {
  const std::string end = incidentHop(row.EndIP);
  for (const std::string& ip : row.RouteHops) {
    const std::string hop = incidentHop(ip);
    if (!hop.empty()) hops[hop].Passing.insert(player);
  }
  if (end.empty()) return;
  HopTally& tally = hops[end];
  tally.Passing.insert(player);
  if (!failing) return;
  tally.Failing.insert(player);
  ++tally.Reports;
  if (!row.EndHost.empty()) tally.Host = row.EndHost;
}

double share(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

std::vector<EndHop> ranked(const HopTallies& hops, std::int64_t minPlayers) {
  std::vector<EndHop> out;
  for (const auto& [ip, tally] : hops) {
    if (tally.Failing.empty()) continue;
    EndHop hop;
    hop.IP = ip;
    hop.Host = tally.Host;
    hop.Players = static_cast<std::int64_t>(tally.Failing.size());
    hop.Reports = tally.Reports;
    hop.Likely = hop.Players >= minPlayers;
    hop.Network = networkOf(ip);
    hop.PlayersPassing = static_cast<std::int64_t>(tally.Passing.size());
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

std::vector<HopNetwork> byNetwork(const HopTallies& hops, std::int64_t minPlayers) {
  struct Tally {
    std::set<std::string> Failing, Passing;
  };
  std::map<std::string, Tally> networks;
  for (const auto& [ip, hop] : hops) {
    Tally& tally = networks[networkOf(ip)];
    tally.Failing.insert(hop.Failing.begin(), hop.Failing.end());
    tally.Passing.insert(hop.Passing.begin(), hop.Passing.end());
  }
  std::vector<HopNetwork> out;
  for (const auto& [network, tally] : networks) {
    if (tally.Failing.empty()) continue;
    HopNetwork row;
    row.Network = network;
    row.Players = static_cast<std::int64_t>(tally.Failing.size());
    row.PlayersPassing = static_cast<std::int64_t>(tally.Passing.size());
    row.Share = share(row.Players, row.PlayersPassing);
    row.ShareLowerBound = wilsonLowerBound(row.Players, row.PlayersPassing);
    row.Likely = row.Players >= minPlayers;
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const HopNetwork& a, const HopNetwork& b) {
    return std::tie(b.ShareLowerBound, b.Players, a.Network) <
           std::tie(a.ShareLowerBound, a.Players, b.Network);
  });
  return out;
}

struct TargetTally {
  std::int64_t Reports = 0, ICMPFailed = 0, TCPFailed = 0, UDPFailed = 0;
  std::int64_t ICMPChecked = 0, TCPChecked = 0, UDPChecked = 0;
  std::map<std::string, const TargetSummary*> Latest;  // by player
  // By bin, then player: the player's latest row in that bin.
  std::map<std::int64_t, std::map<std::string, const TargetSummary*>> Bins;
};

void keepLatest(std::map<std::string, const TargetSummary*>& latest, const std::string& player,
                const TargetSummary& row) {
  auto [it, inserted] = latest.emplace(player, &row);
  if (!inserted && later(row, *it->second)) it->second = &row;
}

}  // namespace

double wilsonLowerBound(std::int64_t failing, std::int64_t total) {
  if (total <= 0) return 0.0;
  const double z = 1.96;
  const double n = static_cast<double>(total);
  const double p = static_cast<double>(failing) / n;
  const double z2 = z * z;
  const double centre = p + z2 / (2 * n);
  const double spread = z * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  return std::max(0.0, (centre - spread) / (1 + z2 / n));
}

Incidents findIncidents(const std::vector<TargetSummary>& rows, std::int64_t nowMs,
                        const IncidentSettings& settings) {
  Incidents incidents;
  incidents.ToMs = nowMs;
  incidents.FromMs = nowMs - settings.WindowMs;
  incidents.MinPlayers = settings.MinPlayers;
  incidents.BinMs = settings.BinMs > 0 ? settings.BinMs : settings.WindowMs;
  std::set<std::pair<std::string, std::int64_t>> listed;
  for (const checker::ServerEntry& entry : settings.Servers)
    for (std::int64_t port : entry.Ports) listed.insert({entry.Host, port});

  std::map<std::pair<std::string, std::int64_t>, TargetTally> targets;
  std::set<std::string> reports;
  for (const TargetSummary& row : rows) {
    if (row.CreatedMs < incidents.FromMs || row.CreatedMs > nowMs) continue;
    if (!listed.count({row.Host, row.Port})) continue;
    const std::string player = playerNetwork(row.Player);
    if (player.empty()) continue;
    reports.insert(row.ReportID);
    TargetTally& target = targets[{row.Host, row.Port}];
    ++target.Reports;
    target.ICMPChecked += row.ICMPRan;
    target.TCPChecked += row.TCPRan;
    target.UDPChecked += row.UDPRan;
    target.ICMPFailed += row.ICMPRan && !row.ICMPOK;
    target.TCPFailed += row.TCPRan && !row.TCPOK;
    target.UDPFailed += row.UDPRan && !row.UDPOK;
    if (!stateOf(row).Ran) continue;
    keepLatest(target.Latest, player, row);
    const std::int64_t lastBin =
        std::max<std::int64_t>(0, (settings.WindowMs - 1) / incidents.BinMs);
    const std::int64_t bin =
        std::min((row.CreatedMs - incidents.FromMs) / incidents.BinMs, lastBin);
    keepLatest(target.Bins[bin], player, row);
  }
  incidents.Reports = static_cast<std::int64_t>(reports.size());

  HopTallies allHops;
  const std::int64_t binCount = (settings.WindowMs + incidents.BinMs - 1) / incidents.BinMs;
  for (const auto& [key, tally] : targets) {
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
    bool answersOthers = false;
    for (const auto& [player, row] : tally.Latest) {
      const RowState state = stateOf(*row);
      ++target.Players;
      (state.Failing ? target.FailingPlayers : target.PassingPlayers) += 1;
      if (!state.Failing && state.Answered) answersOthers = true;
      PlayerNetwork& network = networks[networkOf(row->Player)];
      ++network.Players;
      network.FailingPlayers += state.Failing;
      tallyRoute(hops, player, *row, state.Failing);
      tallyRoute(allHops, player, *row, state.Failing);
    }
    target.FailingForMost = 2 * target.FailingPlayers > target.Players && answersOthers;
    target.EndHops = ranked(hops, settings.MinPlayers);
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
    for (std::int64_t bin = 0; bin < binCount; ++bin) {
      TimeBin out;
      out.FromMs = incidents.FromMs + bin * incidents.BinMs;
      auto found = tally.Bins.find(bin);
      if (found != tally.Bins.end())
        for (const auto& [player, row] : found->second)
          (stateOf(*row).Failing ? out.FailingPlayers : out.PassingPlayers) += 1;
      target.Bins.push_back(out);
    }
    incidents.Targets.push_back(std::move(target));
  }
  incidents.Hops = ranked(allHops, settings.MinPlayers);
  incidents.HopNetworks = byNetwork(allHops, settings.MinPlayers);
  std::sort(incidents.Targets.begin(), incidents.Targets.end(),
            [](const TargetIncidents& a, const TargetIncidents& b) {
              return std::tie(b.FailingPlayers, a.Host, a.Port) <
                     std::tie(a.FailingPlayers, b.Host, b.Port);
            });
  return incidents;
}

}  // namespace reportsvc
