#include "diagnosis/target_summary.h"

#include <set>

#include "diagnosis/address_blocks.h"
#include "diagnosis/diagnosis.h"
#include "ip_address.h"
#include "reasons.h"

namespace reportsvc {
namespace {

// A check ran when it passed or failed for a reason of its own; a skipped
// check, or one with no result at all, did not.
bool ran(const checker::ProtoResult& result) {
  if (result.OK) return true;
  const checker::ReasonKind kind = checker::reasonKind(result);
  return kind != checker::ReasonKind::Skipped && kind != checker::ReasonKind::None;
}

}  // namespace

std::vector<TargetSummary> summariseTargets(const checker::Report& report) {
  std::vector<TargetSummary> rows;
  rows.reserve(report.Servers.size());
  // Where a route ends needs no provider blocks: only its segment would.
  const AddressBlocks none;
  for (const checker::ServerCheck& check : report.Servers) {
    TargetSummary row;
    row.Host = check.Host;
    row.Port = check.Port;
    row.ICMPOK = check.ICMP.OK;
    row.TCPOK = check.TCP.OK;
    row.UDPOK = check.UDP.OK;
    row.ICMPRan = ran(check.ICMP);
    row.TCPRan = ran(check.TCP);
    row.UDPRan = ran(check.UDP);
    const TargetVerdict verdict = diagnoseTarget(check, none);
    // Only addresses that parse name a hop: anything else would be a key
    // the sender made up.
    std::set<std::string> seen;
    for (const checker::HopInfo& hop : verdict.Route) {
      if (hop.Lost) continue;
      auto address = checker::parseIPAddress(hop.IP);
      if (!address || isPlayerSideAddress(*address)) continue;
      std::string text = checker::formatIPAddress(*address);
      if (seen.insert(text).second) row.RouteHops.push_back(std::move(text));
    }
    if (verdict.EndHop) {
      const checker::HopInfo& end = verdict.Route[*verdict.EndHop];
      if (auto address = checker::parseIPAddress(end.IP)) {
        row.EndIP = checker::formatIPAddress(*address);
        row.EndHost = end.Host;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace reportsvc
