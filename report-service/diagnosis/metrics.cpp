/*
 * Computes the incidents of the current window from storage and writes them as metrics in the
 * Prometheus text format. currentIncidents() fetches the rows and hands them to findIncidents();
 * metricsText() only formats a result it is given and touches no storage. All samples of a metric
 * have to stand together under its HELP and TYPE lines, so metrics filled in the same loop are
 * gathered in separate strings and joined afterwards. Target samples are limited to the listed
 * servers, hop samples to likely incidents up to kMetricsHops.
 */
#include "diagnosis/metrics.h"

#include <cstdio>
#include <set>
#include <utility>

namespace reportsvc {
namespace {

// Label values escape backslash, quote and line break.
std::string label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must come before the metric's first sample. The help text is written as it stands, so it must
// hold no line break or backslash.
void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// One line per check of a target: metric{target,check="icmp"} count, and so
// on for tcp and udp.
template <class Count>
void perCheck(std::string& out, const char* metric, const std::string& target, Count icmp,
              Count tcp, Count udp) {
  // target is the inside of a label set, already escaped and without braces, so that check can be
  // appended to it. The three counts share one type because the braced list needs equal pairs.
  for (const auto& [check, count] :
       {std::pair{"icmp", icmp}, std::pair{"tcp", tcp}, std::pair{"udp", udp}})
    out += std::string(metric) + "{" + target + ",check=\"" + check + "\"} " +
           std::to_string(count) + "\n";
}

}  // namespace

Result<Incidents> currentIncidents(Storage& storage, const IncidentSettings& window,
                                   std::int64_t nowMs) {
  // The query and findIncidents() work from the same nowMs, so both place the window at the same
  // moment.
  auto rows = storage.targetsCreatedSince(nowMs - window.WindowMs);
  // A storage error is passed on with empty Incidents; callers have to look at Err, or a failed
  // read looks like a quiet window.
  if (rows.Err) return {{}, rows.Err};
  return {findIncidents(rows.Value, nowMs, window), Error::none()};
}

std::string metricsText(std::int64_t reportsReceived, const Incidents& incidents,
                        const std::vector<checker::ServerEntry>& servers) {
  // Host and port must both match exactly. Reports may name any host, so without this filter each
  // invented name would add new time series.
  std::set<std::pair<std::string, std::int64_t>> listed;
  for (const checker::ServerEntry& entry : servers)
    for (std::int64_t port : entry.Ports) listed.insert({entry.Host, port});

  std::string out;
  head(out, "quorvel_reports_received_total", "counter",
       "Reports created since the service started.");
  out += "quorvel_reports_received_total " + std::to_string(reportsReceived) + "\n";
  head(out, "quorvel_window_reports", "gauge", "Reports created in the incident window.");
  out += "quorvel_window_reports " + std::to_string(incidents.Reports) + "\n";

  head(out, "quorvel_target_reports", "gauge", "Reports per listed target in the incident window.");
  // The first metric goes straight into out, while failures, checked and players wait in their own
  // strings until the loop ends; written directly, their samples would interleave target by
  // target.
  std::string failures;
  head(failures, "quorvel_target_failures", "gauge",
       "Reports per listed target and check whose check ran and failed, in the incident window.");
  std::string checked;
  head(checked, "quorvel_target_checks", "gauge",
       "Reports per listed target and check in which the check ran, in the incident window.");
  std::string players;
  head(players, "quorvel_target_players", "gauge",
       "Players (client networks) per listed target whose latest report fails or passes.");
  // A listed server that is missing from incidents.Targets gets no sample at all, not a zero.
  for (const TargetIncidents& t : incidents.Targets) {
    if (!listed.count({t.Host, t.Port})) continue;
    const std::string target =
        "host=\"" + label(t.Host) + "\",port=\"" + std::to_string(t.Port) + "\"";
    out += "quorvel_target_reports{" + target + "} " + std::to_string(t.Reports) + "\n";
    perCheck(failures, "quorvel_target_failures", target, t.ICMPFailed, t.TCPFailed, t.UDPFailed);
    perCheck(checked, "quorvel_target_checks", target, t.ICMPChecked, t.TCPChecked, t.UDPChecked);
    players += "quorvel_target_players{" + target + ",state=\"failing\"} " +
               std::to_string(t.FailingPlayers) + "\n";
    players += "quorvel_target_players{" + target + ",state=\"passing\"} " +
               std::to_string(t.PassingPlayers) + "\n";
  }
  out += failures;
  out += checked;
  out += players;

  head(out, "quorvel_target_lag_players", "gauge",
       "Players per listed target whose latest report in the window lags (loss or delay).");
  std::string lagIncidents;
  head(lagIncidents, "quorvel_lag_incident_players", "gauge",
       "Lagging players per listed target whose loss begins in a network, for likely lag "
       "incidents.");
  // A second pass over the same targets, because out can take the lag samples only after the
  // strings of the first pass have been appended.
  for (const TargetIncidents& t : incidents.Targets) {
    if (!listed.count({t.Host, t.Port})) continue;
    const std::string target =
        "host=\"" + label(t.Host) + "\",port=\"" + std::to_string(t.Port) + "\"";
    out += "quorvel_target_lag_players{" + target + "} " + std::to_string(t.LaggingPlayers) + "\n";
    // One target can give several samples here, one for each likely network, told apart by the
    // network label.
    for (const LagNetwork& network : t.LagNetworks)
      if (network.Likely)
        lagIncidents += "quorvel_lag_incident_players{network=\"" + label(network.Network) + "\"," +
                        target + "} " + std::to_string(network.Players) + "\n";
  }
  out += lagIncidents;

  head(out, "quorvel_incident_hop_players", "gauge",
       "Distinct players whose failing routes end at a likely-incident hop, in the window.");
  std::string passing;
  head(passing, "quorvel_incident_hop_players_passing", "gauge",
       "Distinct players whose routes passed a likely-incident hop, in the window.");
  std::string share;
  head(share, "quorvel_incident_hop_share", "gauge",
       "Share of the players passing a likely-incident hop whose failing routes end there.");
  std::size_t exported = 0;
  for (const EndHop& hop : incidents.Hops) {
    // Skipped before the count, so hops that are not likely use up none of the kMetricsHops
    // places. Hops come with the highest share lower bound first, so the cap drops the lowest
    // ranked.
    if (!hop.Likely) continue;
    if (exported++ == kMetricsHops) break;
    const std::string name = "{hop=\"" + label(hop.IP) + "\"} ";
    out += "quorvel_incident_hop_players" + name + std::to_string(hop.Players) + "\n";
    passing +=
        "quorvel_incident_hop_players_passing" + name + std::to_string(hop.PlayersPassing) + "\n";
    char text[32];
    // Four decimals: 3 failing of 8 passing players is written as 0.3750.
    std::snprintf(text, sizeof text, "%.4f", hop.Share);
    share += "quorvel_incident_hop_share" + name + text + "\n";
  }
  // out ends with the samples of quorvel_incident_hop_players, so the other two hop metrics follow
  // as whole blocks. With no likely hop, only their HELP and TYPE lines appear.
  return out + passing + share;
}

}  // namespace reportsvc
