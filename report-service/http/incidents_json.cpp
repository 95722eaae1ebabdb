#include "http/incidents_json.h"

#include "http/json_text.h"

namespace reportsvc {
namespace {

std::string hopsJSON(const std::vector<EndHop>& hops) {
  std::string out = "[";
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const EndHop& hop = hops[i];
    if (i) out += ",";
    out += "{\"ip\":" + jsonString(hop.IP) + ",\"host\":" + jsonString(hop.Host) +
           ",\"players\":" + std::to_string(hop.Players) +
           ",\"reports\":" + std::to_string(hop.Reports) +
           ",\"likely_incident\":" + (hop.Likely ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace

std::string incidentsJSON(const Incidents& incidents) {
  std::string out = "{\"from_ms\":" + std::to_string(incidents.FromMs) +
                    ",\"to_ms\":" + std::to_string(incidents.ToMs) +
                    ",\"reports\":" + std::to_string(incidents.Reports) +
                    ",\"min_players\":" + std::to_string(incidents.MinPlayers) +
                    ",\"hops\":" + hopsJSON(incidents.Hops) + ",\"targets\":[";
  for (std::size_t i = 0; i < incidents.Targets.size(); ++i) {
    const TargetIncidents& t = incidents.Targets[i];
    if (i) out += ",";
    out += "{\"host\":" + jsonString(t.Host) + ",\"port\":" + std::to_string(t.Port) +
           ",\"reports\":" + std::to_string(t.Reports) +
           ",\"players\":" + std::to_string(t.Players) +
           ",\"failing_players\":" + std::to_string(t.FailingPlayers) +
           ",\"icmp_failed\":" + std::to_string(t.ICMPFailed) +
           ",\"tcp_failed\":" + std::to_string(t.TCPFailed) +
           ",\"udp_failed\":" + std::to_string(t.UDPFailed) +
           ",\"failing_for_most\":" + (t.FailingForMost ? "true" : "false") +
           ",\"end_hops\":" + hopsJSON(t.EndHops) + "}";
  }
  return out + "]}";
}

}  // namespace reportsvc
