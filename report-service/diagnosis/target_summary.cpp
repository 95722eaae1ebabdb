#include "diagnosis/target_summary.h"

#include "diagnosis/diagnosis.h"
#include "ip_address.h"

namespace reportsvc {

std::vector<TargetSummary> summariseTargets(const checker::Report& report) {
  std::vector<TargetSummary> rows;
  rows.reserve(report.Servers.size());
  const auto playerAddress = checker::parseIPAddress(report.PlayerIP);
  const std::string player = playerAddress ? checker::formatIPAddress(*playerAddress) : "";
  // Where a route ends needs no provider blocks: only its segment would.
  const AddressBlocks none;
  for (const checker::ServerCheck& check : report.Servers) {
    TargetSummary row;
    row.Host = check.Host;
    row.Port = check.Port;
    row.Player = player;
    row.ICMPOK = check.ICMP.OK;
    row.TCPOK = check.TCP.OK;
    row.UDPOK = check.UDP.OK;
    const TargetVerdict verdict = diagnoseTarget(check, none);
    if (verdict.EndHop) {
      row.EndIP = verdict.Route[*verdict.EndHop].IP;
      row.EndHost = verdict.Route[*verdict.EndHop].Host;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace reportsvc
