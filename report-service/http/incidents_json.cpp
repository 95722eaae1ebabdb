#include "http/incidents_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace reportsvc {
namespace {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void writeHops(JSONWriter& json, const std::vector<EndHop>& hops) {
  json.StartArray();
  for (const EndHop& hop : hops) {
    json.StartObject();
    json.Key("ip");
    json.String(hop.IP.data(), static_cast<rapidjson::SizeType>(hop.IP.size()));
    json.Key("host");
    json.String(hop.Host.data(), static_cast<rapidjson::SizeType>(hop.Host.size()));
    json.Key("players");
    json.Int64(hop.Players);
    json.Key("reports");
    json.Int64(hop.Reports);
    json.Key("likely_incident");
    json.Bool(hop.Likely);
    json.EndObject();
  }
  json.EndArray();
}

}  // namespace

std::string incidentsJSON(const Incidents& incidents) {
  rapidjson::StringBuffer buffer;
  JSONWriter json(buffer);
  json.StartObject();
  json.Key("from_ms");
  json.Int64(incidents.FromMs);
  json.Key("to_ms");
  json.Int64(incidents.ToMs);
  json.Key("reports");
  json.Int64(incidents.Reports);
  json.Key("min_players");
  json.Int64(incidents.MinPlayers);
  json.Key("hops");
  writeHops(json, incidents.Hops);
  json.Key("targets");
  json.StartArray();
  for (const TargetIncidents& t : incidents.Targets) {
    json.StartObject();
    json.Key("host");
    json.String(t.Host.data(), static_cast<rapidjson::SizeType>(t.Host.size()));
    json.Key("port");
    json.Int64(t.Port);
    json.Key("reports");
    json.Int64(t.Reports);
    json.Key("players");
    json.Int64(t.Players);
    json.Key("failing_players");
    json.Int64(t.FailingPlayers);
    json.Key("icmp_failed");
    json.Int64(t.ICMPFailed);
    json.Key("tcp_failed");
    json.Int64(t.TCPFailed);
    json.Key("udp_failed");
    json.Int64(t.UDPFailed);
    json.Key("failing_for_most");
    json.Bool(t.FailingForMost);
    json.Key("end_hops");
    writeHops(json, t.EndHops);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace reportsvc
