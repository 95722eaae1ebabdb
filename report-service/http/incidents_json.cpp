/*
 * Writes an Incidents value as one JSON object, streamed straight into a string buffer without
 * building a document tree first. Small helpers each write a key together with its value, and the
 * list helpers take a callback that fills in one item's members. All of them share one writer,
 * which tracks the nesting itself, so members appear in the order of the calls and every object or
 * array opened must be closed before the buffer is read.
 */
#include "http/incidents_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace reportsvc {
namespace {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along, so a text with a zero byte inside is written whole instead of ending
// there.
void writeString(JSONWriter& json, const char* key, const std::string& value) {
  json.Key(key);
  json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeInt(JSONWriter& json, const char* key, std::int64_t value) {
  json.Key(key);
  json.Int64(value);
}

void writeBool(JSONWriter& json, const char* key, bool value) {
  json.Key(key);
  json.Bool(value);
}

// Shares with four decimals: enough to rank by, and stable bytes.
void writeShare(JSONWriter& json, const char* key, double value) {
  json.Key(key);
  // Adding a half before the cast cuts the fraction off rounds values of zero and above to the
  // nearest: 0.66667 gives 6667.2, then 6667, then 0.6667.
  json.Double(static_cast<double>(static_cast<std::int64_t>(value * 10000 + 0.5)) / 10000);
}

// key: [ {members of each item, as writeMembers writes them}, ... ]
template <typename Item, typename WriteMembers>
void writeObjects(JSONWriter& json, const char* key, const std::vector<Item>& items,
                  WriteMembers writeMembers) {
  // The key and brackets are written even when items is empty, so a reader finds [] and never a
  // missing key. writeMembers must write whole key and value pairs only, as the braces around them
  // are written here.
  json.Key(key);
  json.StartArray();
  for (const Item& item : items) {
    json.StartObject();
    writeMembers(item);
    json.EndObject();
  }
  json.EndArray();
}

// The text, or null when it is empty.
void writeTextOrNull(JSONWriter& json, const char* key, const std::string& value) {
  // Null keeps "nothing to name" apart from a real text, while the key itself stays present in
  // both cases.
  if (value.empty()) {
    json.Key(key);
    json.Null();
  } else {
    writeString(json, key, value);
  }
}

// Networks of hops, or of where losses begin, each against the players whose
// routes passed it.
void writeNetworks(JSONWriter& json, const char* key, const std::vector<HopNetwork>& networks) {
  writeObjects(json, key, networks, [&](const HopNetwork& n) {
    writeString(json, "network", n.Network);
    writeInt(json, "players", n.Players);
    writeInt(json, "players_passing", n.PlayersPassing);
    writeShare(json, "share", n.Share);
    writeShare(json, "share_lower_bound", n.ShareLowerBound);
    writeBool(json, "likely_incident", n.Likely);
  });
}

void writeHops(JSONWriter& json, const char* key, const std::vector<EndHop>& hops) {
  // An empty host or network stays an empty string here, unlike the texts that go through
  // writeTextOrNull.
  writeObjects(json, key, hops, [&](const EndHop& hop) {
    writeString(json, "ip", hop.IP);
    writeString(json, "host", hop.Host);
    writeInt(json, "players", hop.Players);
    writeInt(json, "reports", hop.Reports);
    writeBool(json, "likely_incident", hop.Likely);
    writeInt(json, "players_passing", hop.PlayersPassing);
    writeShare(json, "share", hop.Share);
    writeShare(json, "share_lower_bound", hop.ShareLowerBound);
    writeString(json, "network", hop.Network);
  });
}

}  // namespace

// The top level holds the window's own figures and the lists over all targets; what belongs to one
// target is nested inside its entry in "targets".
std::string incidentsJSON(const Incidents& incidents) {
  rapidjson::StringBuffer buffer;
  JSONWriter json(buffer);
  json.StartObject();
  writeInt(json, "from_ms", incidents.FromMs);
  writeInt(json, "to_ms", incidents.ToMs);
  writeInt(json, "reports", incidents.Reports);
  writeInt(json, "min_players", incidents.MinPlayers);
  writeHops(json, "hops", incidents.Hops);
  writeInt(json, "bin_ms", incidents.BinMs);
  writeNetworks(json, "hop_networks", incidents.HopNetworks);
  writeObjects(json, "targets", incidents.Targets, [&](const TargetIncidents& t) {
    writeString(json, "host", t.Host);
    writeInt(json, "port", t.Port);
    writeInt(json, "reports", t.Reports);
    writeInt(json, "players", t.Players);
    writeInt(json, "failing_players", t.FailingPlayers);
    writeInt(json, "icmp_failed", t.ICMPFailed);
    writeInt(json, "tcp_failed", t.TCPFailed);
    writeInt(json, "udp_failed", t.UDPFailed);
    writeBool(json, "failing_for_most", t.FailingForMost);
    writeHops(json, "end_hops", t.EndHops);
    writeInt(json, "passing_players", t.PassingPlayers);
    writeInt(json, "icmp_checked", t.ICMPChecked);
    writeInt(json, "tcp_checked", t.TCPChecked);
    writeInt(json, "udp_checked", t.UDPChecked);
    writeInt(json, "players_failed_in_window", t.PlayersFailedInWindow);
    writeInt(json, "intermittent_players", t.IntermittentPlayers);
    writeTextOrNull(json, "concentrated_in", t.ConcentratedIn);
    // A list inside a list item works because the outer callback is still between its StartObject
    // and EndObject; the inner call opens and closes its own array there.
    writeObjects(json, "failing_networks", t.FailingNetworks, [&](const PlayerNetwork& n) {
      writeString(json, "network", n.Network);
      writeInt(json, "players", n.Players);
      writeInt(json, "failing_players", n.FailingPlayers);
    });
    writeObjects(json, "bins", t.Bins, [&](const TimeBin& bin) {
      writeInt(json, "from_ms", bin.FromMs);
      writeInt(json, "failing_players", bin.FailingPlayers);
      writeInt(json, "passing_players", bin.PassingPlayers);
      writeInt(json, "lagging_players", bin.LaggingPlayers);
    });
    writeInt(json, "lagging_players", t.LaggingPlayers);
    writeNetworks(json, "lag_networks", t.LagNetworks);
    writeTextOrNull(json, "lag_in", t.LagIn);
  });
  json.EndObject();
  // Copies the text out by its size, since the buffer ends with this function.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace reportsvc
