/*
 * Turns stored return traces into typed routes and pairs them with a report's targets. A stored
 * row passes through readStoredReturnRoute, which checks the JSON and turns an unusable trace into
 * an "error" route; returnPathsOf then adds owners and segments to the hops and hands a reduced
 * copy, made by asReturnRoute, to readReturnPath together with the target's verdict. An empty hop
 * address means "nobody answered" throughout, and the steps depend on that. readReturnPaths is the
 * same with the rows fetched from the storage.
 */
#include "diagnosis/return_routes.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>

#include "base/ip_address.h"

namespace reportsvc {

namespace {

// A responder traces at most 30 hops; anything past this is not its answer.
constexpr rapidjson::SizeType kMostHops = 64;
// A longer list of times is ignored whole, not cut: the hop then keeps zero probes and no time.
constexpr rapidjson::SizeType kMostProbes = 16;

// Parsing and formatting again gives one spelling per address, and text that is not an address
// becomes empty, the mark of a silent hop.
std::string addressText(const rapidjson::Value& value) {
  if (!value.IsString()) return {};
  auto address = checker::parseIPAddress({value.GetString(), value.GetStringLength()});
  return address ? checker::formatIPAddress(*address) : std::string();
}

// Cuts to the given number of bytes and blanks control characters, so a stored line break cannot
// split the text. A value that is not a string gives an empty text.
std::string plainWord(const rapidjson::Value& value, std::size_t most) {
  if (!value.IsString()) return {};
  std::string text(value.GetString(), std::min<std::size_t>(value.GetStringLength(), most));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// Fails only when the value is not an object or its TTL is missing or outside 1 to 255. Other
// malformed members leave their field at its default.
bool readHop(const rapidjson::Value& value, ReturnHop& hop) {
  if (!value.IsObject()) return false;
  auto ttl = value.FindMember("ttl");
  auto ms = value.FindMember("ms");
  auto lost = value.FindMember("lost");
  auto ip = value.FindMember("ip");
  if (ttl == value.MemberEnd() || !ttl->value.IsInt64() || ttl->value.GetInt64() < 1 ||
      ttl->value.GetInt64() > 255)
    return false;
  hop.TTL = ttl->value.GetInt64();
  if (ip != value.MemberEnd()) hop.IP = addressText(ip->value);
  if (ms != value.MemberEnd() && ms->value.IsArray() && ms->value.Size() <= kMostProbes) {
    // Each element counts as a probe sent, even one that is no number: [12.7, null, 9.9] gives 3
    // probes and a best time of 9.
    hop.Probes = ms->value.Size();
    for (const auto& probe : ms->value.GetArray()) {
      if (!probe.IsNumber()) continue;
      const double taken = probe.GetDouble();
      // Bounds the value to an hour before the cast, since converting a double outside the
      // integer's range is undefined behaviour.
      if (!std::isfinite(taken) || taken < 0 || taken > 3'600'000) continue;
      const auto whole = static_cast<std::int64_t>(taken);
      if (!hop.Ms || whole < *hop.Ms) hop.Ms = whole;
    }
  }
  // Needs Probes set first, as the count of lost probes is clamped to it: 5 lost of 3 becomes 3,
  // and -1 becomes 0.
  if (lost != value.MemberEnd() && lost->value.IsInt64())
    hop.Lost = std::clamp<std::int64_t>(lost->value.GetInt64(), 0, hop.Probes);
  // A time without an address belongs to no hop that could be shown.
  if (hop.IP.empty()) hop.Ms.reset();
  return true;
}

std::optional<IPOwner> ownerOf(const std::string& ip, const NetworkFacts& facts) {
  if (!facts.Owners || ip.empty()) return std::nullopt;
  auto address = checker::parseIPAddress(ip);
  if (!address) return std::nullopt;
  return facts.Owners->find(*address);
}

// The callbacks hold facts by reference, so the result must not outlive it. The address and owner
// are copied.
ReturnFacts returnFactsOf(const TracedReturn& traced, const NetworkFacts& facts) {
  ReturnFacts known;
  known.PlayerAddress = traced.Address;
  known.PlayerOwner = ownerOf(traced.Address, facts);
  // Without an owner table the callback stays empty, which readReturnPath tests before calling.
  if (facts.Owners) known.OwnerOf = [&facts](const std::string& ip) { return ownerOf(ip, facts); };
  // The configured address blocks decide first; the owner's AS number is looked up only when they
  // do not hold the address.
  known.IsProvider = [&facts](const std::string& ip) {
    auto address = checker::parseIPAddress(ip);
    if (address && facts.ProviderBlocks.contains(*address)) return true;
    auto owner = ownerOf(ip, facts);
    return owner && std::find(facts.ProviderASNs.begin(), facts.ProviderASNs.end(), owner->ASN) !=
                        facts.ProviderASNs.end();
  };
  return known;
}

}  // namespace

TracedReturn readStoredReturnRoute(const StoredReturnRoute& stored) {
  TracedReturn traced;
  traced.Host = stored.Host;
  traced.Port = stored.Port;
  traced.Address = stored.Address;
  traced.TracedMs = stored.TracedMs;
  // Set before any parsing, so each early return below already carries the right end.
  traced.Ends = "error";
  if (stored.Trace.empty()) {
    traced.Error = stored.Error.empty() ? "no trace came back" : stored.Error;
    return traced;
  }
  rapidjson::Document parsed;
  parsed.Parse(stored.Trace.data(), stored.Trace.size());
  const rapidjson::Value& json = parsed;
  // Also catches a syntax error: RapidJSON leaves the document null when parsing fails.
  if (!json.IsObject()) {
    traced.Error = "the stored trace does not read";
    return traced;
  }
  const auto hops = json.FindMember("hops");
  if (hops == json.MemberEnd() || !hops->value.IsArray() || hops->value.Size() > kMostHops) {
    traced.Error = "the stored trace does not read";
    return traced;
  }
  for (const auto& value : hops->value.GetArray()) {
    ReturnHop hop;
    if (!readHop(value, hop)) {
      traced.Error = "the stored trace does not read";
      // One bad hop drops the whole route, because a partial one would look like a path that
      // breaks at the last hop kept.
      traced.Hops.clear();
      return traced;
    }
    traced.Hops.push_back(std::move(hop));
  }
  if (auto ends = json.FindMember("ends"); ends != json.MemberEnd())
    traced.Ends = plainWord(ends->value, 16);
  if (auto error = json.FindMember("error"); error != json.MemberEnd())
    traced.Error = plainWord(error->value, 200);
  // Covers an "ends" that is empty or not a string; a missing one keeps the initial value.
  if (traced.Ends.empty()) traced.Ends = "error";
  return traced;
}

// Lost here means no answer at all, taken from the empty address. A hop that lost 2 of 3 probes is
// not lost.
ReturnRoute asReturnRoute(const TracedReturn& traced) {
  ReturnRoute route;
  route.Ends = traced.Ends;
  route.Error = traced.Error;
  for (const ReturnHop& hop : traced.Hops) {
    checker::HopInfo info;
    info.TTL = hop.TTL;
    info.IP = hop.IP;
    info.Ms = hop.Ms.value_or(0);
    info.Lost = hop.IP.empty();
    route.Hops.push_back(std::move(info));
  }
  return route;
}

std::vector<TargetReturn> returnPathsOf(const checker::Report& report,
                                        const ReportDiagnosis& diagnosis,
                                        const std::vector<StoredReturnRoute>& stored,
                                        const NetworkFacts& facts) {
  std::vector<TargetReturn> paths;
  // Servers and Targets match by index, and the loop stops at the shorter list.
  for (std::size_t i = 0; i < report.Servers.size() && i < diagnosis.Targets.size(); ++i) {
    const checker::ServerCheck& check = report.Servers[i];
    TargetReturn target;
    // When several rows name the same host and port, the first one is used.
    auto found = std::find_if(stored.begin(), stored.end(), [&](const StoredReturnRoute& row) {
      return row.Host == check.Host && row.Port == check.Port;
    });
    if (found != stored.end()) {
      TracedReturn traced = readStoredReturnRoute(*found);
      const ReturnFacts known = returnFactsOf(traced, facts);
      for (ReturnHop& hop : traced.Hops) {
        if (hop.IP.empty()) continue;
        hop.Owner = ownerOf(hop.IP, facts);
        hop.Where = placeReturnHop(hop.IP, hop.Owner, known);
      }
      // Has to run before traced is moved into the result on the next line.
      target.Path = readReturnPath(diagnosis.Targets[i], asReturnRoute(traced), known);
      target.Route = std::move(traced);
    } else {
      target.Path = readReturnPath(diagnosis.Targets[i], std::nullopt, ReturnFacts{});
    }
    paths.push_back(std::move(target));
  }
  return paths;
}

checker::Result<std::vector<TargetReturn>> readReturnPaths(Storage& storage,
                                                           const StoredReport& shown,
                                                           const checker::Report& report,
                                                           const ReportDiagnosis& diagnosis,
                                                           const NetworkFacts& facts) {
  auto stored = storage.returnRoutes(shown.ID);
  if (stored.Err) return {{}, stored.Err};
  return {returnPathsOf(report, diagnosis, stored.Value, facts), checker::Error::none()};
}

}  // namespace reportsvc
