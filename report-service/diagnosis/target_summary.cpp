#include "diagnosis/target_summary.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "diagnosis/address_blocks.h"
#include "diagnosis/quality_verdict.h"
#include "formats/reasons.h"

namespace reportsvc {
namespace {

// A check ran when it passed or failed for a reason of its own; a skipped
// check, or one with no result at all, did not.
bool ran(const checker::ProtoResult& result) {
  if (result.OK) return true;
  const checker::ReasonKind kind = checker::reasonKind(result);
  return kind != checker::ReasonKind::Skipped && kind != checker::ReasonKind::None;
}

// The canonical text of an address read from text. The IPv4 reader takes
// only the canonical dotted form, so that text is already it.
std::string canonicalText(std::string_view text, const checker::IPAddress& address) {
  if (!address.V6) return std::string(text);
  return checker::formatIPAddress(address);
}

}  // namespace

// What diagnoseTarget would say of the route, without the verdict's texts:
// the route is the ICMP trace, and it ends at the last hop that answered
// (not lost, with an address). Each hop's address is read once.
std::vector<TargetSummary> summariseTargets(const checker::Report& report) {
  std::vector<TargetSummary> rows;
  rows.reserve(report.Servers.size());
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
    const checker::HopInfo* end = nullptr;
    std::optional<checker::IPAddress> endAddress;
    for (const checker::HopInfo& hop : check.ICMPTrace) {
      if (hop.Lost || hop.IP.empty()) continue;
      auto address = checker::parseIPAddress(hop.IP);
      end = &hop;
      endAddress = address;
      // Only addresses that parse name a hop: anything else would be a key
      // the sender made up.
      if (!address || isPlayerSideAddress(*address)) continue;
      std::string text = canonicalText(hop.IP, *address);
      if (std::find(row.RouteHops.begin(), row.RouteHops.end(), text) == row.RouteHops.end())
        row.RouteHops.push_back(std::move(text));
    }
    if (end && endAddress) {
      row.EndIP = canonicalText(end->IP, *endAddress);
      row.EndHost = end->Host;
    }
    if (check.Quality) {
      // The kind alone needs no route: the verdict places a loss by the
      // quality stream's own hop table.
      const QualityVerdict quality = judgeQuality(*check.Quality, {});
      row.QualityKind = qualityKindKey(quality.Kind);
      if (quality.LossFrom) {
        const auto address = checker::parseIPAddress(quality.LossFrom->IP);
        if (address) row.LossFromIP = canonicalText(quality.LossFrom->IP, *address);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace reportsvc
