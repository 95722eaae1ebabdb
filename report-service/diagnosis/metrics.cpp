#include "diagnosis/metrics.h"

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

void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

Result<Incidents> currentIncidents(Storage& storage, const Settings& settings, std::int64_t nowMs) {
  IncidentSettings window;
  window.WindowMs = settings.IncidentWindowMinutes * 60 * 1000;
  window.MinPlayers = settings.IncidentPlayers;
  auto rows = storage.targetsCreatedSince(nowMs - window.WindowMs);
  if (rows.Err) return {{}, rows.Err};
  return {findIncidents(rows.Value, nowMs, window), Error::none()};
}

std::string metricsText(std::int64_t reportsReceived, const Incidents& incidents,
                        const std::vector<checker::ServerEntry>& servers) {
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
  std::string failures;
  head(failures, "quorvel_target_failures", "gauge",
       "Reports per listed target and check whose check failed, in the incident window.");
  for (const TargetIncidents& t : incidents.Targets) {
    if (!listed.count({t.Host, t.Port})) continue;
    const std::string target =
        "host=\"" + label(t.Host) + "\",port=\"" + std::to_string(t.Port) + "\"";
    out += "quorvel_target_reports{" + target + "} " + std::to_string(t.Reports) + "\n";
    for (const auto& [check, count] :
         {std::pair{"icmp", t.ICMPFailed}, std::pair{"tcp", t.TCPFailed},
          std::pair{"udp", t.UDPFailed}}) {
      failures += "quorvel_target_failures{" + target + ",check=\"" + check + "\"} " +
                  std::to_string(count) + "\n";
    }
  }
  out += failures;

  head(out, "quorvel_incident_hop_players", "gauge",
       "Distinct players whose failing routes end at a likely-incident hop, in the window.");
  std::size_t exported = 0;
  for (const EndHop& hop : incidents.Hops) {
    if (!hop.Likely || exported++ == kMetricsHops) break;
    out += "quorvel_incident_hop_players{hop=\"" + label(hop.IP) + "\"} " +
           std::to_string(hop.Players) + "\n";
  }
  return out;
}

}  // namespace reportsvc
