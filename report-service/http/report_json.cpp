/*
 * Writes one stored report, with the diagnosis drawn from it, as a single JSON object. The stored
 * document is parsed first, so a broken one yields an error before any output is begun; then the
 * report's own fields, the document, a verdict per target and the traced return routes go through
 * one streaming writer. The helpers write values at the writer's current place, and most expect
 * the caller to have written the key. Absent parts become null under a key that is still written,
 * so the shape stays the same for readers.
 */
#include "http/report_json.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "pages/page_format.h"

namespace reportsvc {
namespace {

using JSONWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes a value only; the caller writes the key first, or is inside an array as with "checks".
// The size is passed, so a zero byte does not cut the text short.
void text(JSONWriter& json, const std::string& value) {
  json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// {"asn": 64500, "name": "..."} or null.
void owner(JSONWriter& json, const std::optional<IPOwner>& found) {
  if (!found) {
    json.Null();
    return;
  }
  json.StartObject();
  json.Key("asn");
  json.Int64(found->ASN);
  json.Key("name");
  text(json, found->Name);
  json.EndObject();
}

// A key whose value is a text, or null when empty.
void textOrNull(JSONWriter& json, const char* key, const std::string& value) {
  json.Key(key);
  if (value.empty()) {
    json.Null();
  } else {
    text(json, value);
  }
}

// Writes members without braces, so the caller can add its own to the same object: "last_hop"
// takes these alone, while "hops" adds the time, the loss and the segment.
void hop(JSONWriter& json, const checker::HopInfo& info, const std::optional<IPOwner>& found) {
  json.Key("ttl");
  json.Int64(info.TTL);
  json.Key("ip");
  text(json, info.IP);
  json.Key("host");
  text(json, info.Host);
  json.Key("owner");
  owner(json, found);
}

// {"kind", "loss_from", "text", "peers"} or null for a target not measured.
void quality(JSONWriter& json, const std::optional<QualityVerdict>& q) {
  if (!q) {
    json.Null();
    return;
  }
  json.StartObject();
  json.Key("kind");
  text(json, qualityKindKey(q->Kind));
  json.Key("loss_from");
  // The place where loss begins and the comparison with other players are independent of each
  // other; either may be null while the verdict's kind and text are present.
  if (q->LossFrom) {
    json.StartObject();
    json.Key("ttl");
    json.Int64(q->LossFrom->TTL);
    json.Key("ip");
    text(json, q->LossFrom->IP);
    json.Key("host");
    text(json, q->LossFrom->Host);
    json.Key("owner");
    owner(json, q->LossFrom->Owner);
    // A missing segment is passed on as an empty text, which textOrNull turns into null, the same
    // as an empty key from segmentKey.
    textOrNull(json, "segment", q->LossFrom->Where ? segmentKey(*q->LossFrom->Where) : "");
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("text");
  text(json, q->Sentence);
  json.Key("peers");
  if (q->Peers) {
    json.StartObject();
    json.Key("network_lagging");
    json.Int64(q->Peers->NetworkLagging);
    json.Key("network_players");
    json.Int64(q->Peers->NetworkPlayers);
    json.Key("other_lagging");
    json.Int64(q->Peers->OtherLagging);
    json.Key("other_players");
    json.Int64(q->Peers->OtherPlayers);
    json.Key("text");
    text(json, q->PeersText);
    json.EndObject();
  } else {
    json.Null();
  }
  json.EndObject();
}

// {"kind", "break_at": {"ttl", "ip", "owner", "segment"} or null, "text"}.
void returnPath(JSONWriter& json, const ReturnPath& path) {
  json.StartObject();
  json.Key("kind");
  text(json, returnPathKey(path.Kind));
  json.Key("break_at");
  // The kind and text are written whether or not a break was found; only its place is optional.
  if (path.BreakAt) {
    json.StartObject();
    json.Key("ttl");
    json.Int64(path.BreakAt->TTL);
    textOrNull(json, "ip", path.BreakAt->IP);
    json.Key("owner");
    owner(json, path.BreakAt->Owner);
    textOrNull(json, "segment", segmentKey(path.BreakAt->Where));
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("text");
  text(json, path.Text);
  json.EndObject();
}

// {"host", "port", "traced_at", "hops": [{"ttl", "ip", "ms", "lost"}], "ends", "error"}:
// ms the best reply in whole ms (null when every probe was lost), lost the
// probes lost of that hop.
void returnRoute(JSONWriter& json, const TracedReturn& route) {
  json.StartObject();
  json.Key("host");
  text(json, route.Host);
  json.Key("port");
  json.Int64(route.Port);
  json.Key("traced_at");
  text(json, formatUTCTime(route.TracedMs));
  json.Key("hops");
  json.StartArray();
  for (const ReturnHop& hop : route.Hops) {
    json.StartObject();
    json.Key("ttl");
    json.Int64(hop.TTL);
    // A hop with no address keeps its entry and its ttl, with a null ip, so gaps in the route stay
    // visible.
    textOrNull(json, "ip", hop.IP);
    json.Key("ms");
    if (hop.Ms)
      json.Int64(*hop.Ms);
    else
      json.Null();
    json.Key("lost");
    // A count of probes here, whereas "lost" in a verdict's hops is a true or false.
    json.Int64(hop.Lost);
    json.EndObject();
  }
  json.EndArray();
  json.Key("ends");
  text(json, route.Ends);
  // A route can carry an error and hops together: the hops are written whatever the error says.
  textOrNull(json, "error", route.Error);
  json.EndObject();
}

// check names the target and v holds what was found for it, so the caller must pass the two from
// the same position in their lists. back is the reading of the way back for that same target.
void verdict(JSONWriter& json, const checker::ServerCheck& check, const TargetVerdict& v,
             const ReturnPath& back) {
  json.StartObject();
  json.Key("name");
  text(json, check.Name);
  json.Key("host");
  text(json, check.Host);
  json.Key("port");
  json.Int64(check.Port);
  json.Key("kind");
  text(json, kindKey(v.Kind));
  json.Key("route_end");
  text(json, routeEndKey(v.End));
  json.Key("last_hop");
  if (v.EndHop) {
    json.StartObject();
    // EndHop is an index into Route, and HopOwners runs parallel to it, so the index must be valid
    // in both.
    hop(json, v.Route[*v.EndHop], v.HopOwners[*v.EndHop]);
    json.EndObject();
  } else {
    json.Null();
  }
  // EndSegment is read only when there is an end hop; without one the segment is null, whatever
  // the field holds.
  textOrNull(json, "segment", v.EndHop ? segmentKey(v.EndSegment) : std::string());
  json.Key("text");
  text(json, v.Sentence);
  json.Key("peers");
  if (v.Peers) {
    json.StartObject();
    json.Key("network_failing");
    json.Int64(v.Peers->NetworkFailing);
    json.Key("network_players");
    json.Int64(v.Peers->NetworkPlayers);
    json.Key("other_failing");
    json.Int64(v.Peers->OtherFailing);
    json.Key("other_players");
    json.Int64(v.Peers->OtherPlayers);
    // The sentence about other players sits inside "peers", so it is left out along with the
    // counts when there are none to compare.
    json.Key("text");
    text(json, v.PeersText);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("quality");
  quality(json, v.Quality);
  json.Key("return_path");
  returnPath(json, back);
  json.Key("checks");
  json.StartArray();
  for (const std::string& line : v.Checks) text(json, line);
  json.EndArray();
  json.Key("hops");
  json.StartArray();
  // Route sets the number of hops, and HopOwners and HopSegments are read at the same index
  // without a check, so both must be at least as long as Route.
  for (std::size_t i = 0; i < v.Route.size(); ++i) {
    json.StartObject();
    hop(json, v.Route[i], v.HopOwners[i]);
    json.Key("ms");
    json.Int64(v.Route[i].Ms);
    json.Key("lost");
    json.Bool(v.Route[i].Lost);
    textOrNull(json, "segment", segmentKey(v.HopSegments[i]));
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

}  // namespace

checker::Result<std::string> supportReportJSON(const StoredReport& stored,
                                               const checker::Report& report,
                                               const ReportDiagnosis& diagnosis,
                                               const std::vector<TargetReturn>& returns) {
  checker::Result<std::string> result;
  rapidjson::Document document;
  // The flag ends parsing after the first complete JSON value, so text following it is not an
  // error. The size is given, so the document needs no terminating zero.
  document.Parse<rapidjson::kParseStopWhenDoneFlag>(stored.Document.data(), stored.Document.size());
  // Valid JSON such as a list or a number is turned down too, as "document" is meant to hold an
  // object. The error kind is Internal, which httpStatus answers with 500: the fault lies with
  // what is stored, not with the request.
  if (document.HasParseError() || !document.IsObject()) {
    result.Err = checker::Error::make(checker::ErrorKind::Internal,
                                      "stored document of " + stored.ID + " is not JSON");
    return result;
  }
  rapidjson::StringBuffer buffer;
  JSONWriter json(buffer);
  json.StartObject();
  json.Key("id");
  text(json, stored.ID);
  json.Key("created");
  text(json, formatUTCTime(stored.CreatedMs));
  json.Key("created_ms");
  json.Int64(stored.CreatedMs);
  json.Key("updated");
  text(json, formatUTCTime(stored.UpdatedMs));
  json.Key("updated_ms");
  json.Int64(stored.UpdatedMs);
  json.Key("player");
  json.StartObject();
  json.Key("ip");
  text(json, report.PlayerIP);
  json.Key("owner");
  owner(json, diagnosis.PlayerOwner);
  json.EndObject();
  json.Key("owners_known");
  json.Bool(diagnosis.OwnersKnown);
  textOrNull(json, "summary", diagnosis.Summary);
  json.Key("document");
  // Replays the parsed document into the same writer, so it becomes a nested object and not a
  // quoted string. Member order is kept, but spacing is not, so the bytes may differ from those
  // stored.
  document.Accept(json);
  json.Key("verdicts");
  json.StartArray();
  // Servers and targets are paired by position and the shorter list ends the loop. returns may be
  // shorter still: with three targets and two returns, the third verdict gets its path from
  // readReturnPath, called with no route.
  for (std::size_t i = 0; i < report.Servers.size() && i < diagnosis.Targets.size(); ++i)
    verdict(json, report.Servers[i], diagnosis.Targets[i],
            i < returns.size() ? returns[i].Path
                               : readReturnPath(diagnosis.Targets[i], std::nullopt, {}));
  json.EndArray();
  json.Key("return_routes");
  json.StartArray();
  // Targets without a traced route are skipped, so positions here need not match those in
  // "verdicts"; each route carries its host and port to tell them apart.
  for (const TargetReturn& target : returns)
    if (target.Route) returnRoute(json, *target.Route);
  json.EndArray();
  json.EndObject();
  // Filled in only now that the root object is closed. The text is copied, because the buffer ends
  // with this function.
  result.Value.assign(buffer.GetString(), buffer.GetSize());
  return result;
}

}  // namespace reportsvc
