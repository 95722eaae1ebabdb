#include "http/incidents_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace reportsvc {
namespace {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(JSONWriter& json, const char* key, const std::string& value) {
  json.Key(key);
  json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeInt(JSONWriter& json, const char* key, std::int64_t value) {
  json.Key(key);
  json.Int64(value);
}

// Shares with four decimals: enough to rank by, and stable bytes.
void writeShare(JSONWriter& json, const char* key, double value) {
  json.Key(key);
  json.Double(static_cast<double>(static_cast<std::int64_t>(value * 10000 + 0.5)) / 10000);
}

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
    writeInt(json, "players_passing", hop.PlayersPassing);
    writeShare(json, "share", hop.Share);
    writeShare(json, "share_lower_bound", hop.ShareLowerBound);
    writeString(json, "network", hop.Network);
    json.EndObject();
  }
  json.EndArray();
}

void writeHopNetworks(JSONWriter& json, const std::vector<HopNetwork>& networks) {
  json.StartArray();
  for (const HopNetwork& n : networks) {
    json.StartObject();
    writeString(json, "network", n.Network);
    writeInt(json, "players", n.Players);
    writeInt(json, "players_passing", n.PlayersPassing);
    writeShare(json, "share", n.Share);
    writeShare(json, "share_lower_bound", n.ShareLowerBound);
    json.Key("likely_incident");
    json.Bool(n.Likely);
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
  writeInt(json, "bin_ms", incidents.BinMs);
  json.Key("hop_networks");
  writeHopNetworks(json, incidents.HopNetworks);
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
    writeInt(json, "passing_players", t.PassingPlayers);
    writeInt(json, "icmp_checked", t.ICMPChecked);
    writeInt(json, "tcp_checked", t.TCPChecked);
    writeInt(json, "udp_checked", t.UDPChecked);
    json.Key("concentrated_in");
    if (t.ConcentratedIn.empty())
      json.Null();
    else
      json.String(t.ConcentratedIn.c_str(),
                  static_cast<rapidjson::SizeType>(t.ConcentratedIn.size()));
    json.Key("failing_networks");
    json.StartArray();
    for (const PlayerNetwork& n : t.FailingNetworks) {
      json.StartObject();
      writeString(json, "network", n.Network);
      writeInt(json, "players", n.Players);
      writeInt(json, "failing_players", n.FailingPlayers);
      json.EndObject();
    }
    json.EndArray();
    json.Key("bins");
    json.StartArray();
    for (const TimeBin& bin : t.Bins) {
      json.StartObject();
      writeInt(json, "from_ms", bin.FromMs);
      writeInt(json, "failing_players", bin.FailingPlayers);
      writeInt(json, "passing_players", bin.PassingPlayers);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace reportsvc
