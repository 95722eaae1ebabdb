#include "diagnosis/incidents.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace reportsvc {
namespace {

struct HopTally {
  std::string Host;
  std::set<std::string> Players;
  std::int64_t Reports = 0;
};

struct TargetTally {
  std::set<std::string> ReportIDs;
  std::set<std::string> Players;
  std::set<std::string> FailingPlayers;
  std::set<std::string> AnsweredPlayers;  // the responder answered them over TCP or UDP
  std::int64_t Reports = 0, ICMPFailed = 0, TCPFailed = 0, UDPFailed = 0;
  std::map<std::string, HopTally> Hops;
};

std::vector<EndHop> ranked(const std::map<std::string, HopTally>& hops, std::int64_t minPlayers) {
  std::vector<EndHop> out;
  for (const auto& [ip, tally] : hops) {
    EndHop hop;
    hop.IP = ip;
    hop.Host = tally.Host;
    hop.Players = static_cast<std::int64_t>(tally.Players.size());
    hop.Reports = tally.Reports;
    hop.Likely = hop.Players >= minPlayers;
    out.push_back(std::move(hop));
  }
  std::sort(out.begin(), out.end(), [](const EndHop& a, const EndHop& b) {
    return std::tie(b.Players, b.Reports, a.IP) < std::tie(a.Players, a.Reports, b.IP);
  });
  return out;
}

}  // namespace

Incidents findIncidents(const std::vector<TargetSummary>& rows, std::int64_t nowMs,
                        const IncidentSettings& settings) {
  Incidents incidents;
  incidents.ToMs = nowMs;
  incidents.FromMs = nowMs - settings.WindowMs;
  incidents.MinPlayers = settings.MinPlayers;
  std::map<std::pair<std::string, std::int64_t>, TargetTally> targets;
  std::map<std::string, HopTally> allHops;
  std::set<std::string> reports;
  for (const TargetSummary& row : rows) {
    if (row.CreatedMs < incidents.FromMs || row.CreatedMs > nowMs) continue;
    reports.insert(row.ReportID);
    TargetTally& target = targets[{row.Host, row.Port}];
    ++target.Reports;
    target.Players.insert(row.Player);
    target.ICMPFailed += !row.ICMPOK;
    target.TCPFailed += !row.TCPOK;
    target.UDPFailed += !row.UDPOK;
    if (row.TCPOK || row.UDPOK) target.AnsweredPlayers.insert(row.Player);
    if (row.ICMPOK && row.TCPOK && row.UDPOK) continue;
    target.FailingPlayers.insert(row.Player);
    if (row.EndIP.empty()) continue;
    for (auto* hops : {&target.Hops, &allHops}) {
      HopTally& hop = (*hops)[row.EndIP];
      if (!row.EndHost.empty()) hop.Host = row.EndHost;
      hop.Players.insert(row.Player);
      ++hop.Reports;
    }
  }
  incidents.Reports = static_cast<std::int64_t>(reports.size());
  incidents.Hops = ranked(allHops, settings.MinPlayers);
  for (const auto& [key, tally] : targets) {
    TargetIncidents target;
    target.Host = key.first;
    target.Port = key.second;
    target.Reports = tally.Reports;
    target.Players = static_cast<std::int64_t>(tally.Players.size());
    target.ICMPFailed = tally.ICMPFailed;
    target.TCPFailed = tally.TCPFailed;
    target.UDPFailed = tally.UDPFailed;
    target.FailingPlayers = static_cast<std::int64_t>(tally.FailingPlayers.size());
    // A player may have failing and passing reports: "others" are players
    // the responder answered who never failed.
    bool answersOthers = false;
    for (const std::string& player : tally.AnsweredPlayers)
      if (!tally.FailingPlayers.count(player)) answersOthers = true;
    target.FailingForMost = 2 * target.FailingPlayers > target.Players && answersOthers;
    target.EndHops = ranked(tally.Hops, settings.MinPlayers);
    incidents.Targets.push_back(std::move(target));
  }
  std::sort(incidents.Targets.begin(), incidents.Targets.end(),
            [](const TargetIncidents& a, const TargetIncidents& b) {
              return std::tie(b.FailingPlayers, a.Host, a.Port) <
                     std::tie(a.FailingPlayers, b.Host, b.Port);
            });
  return incidents;
}

}  // namespace reportsvc
