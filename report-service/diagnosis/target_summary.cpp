#include "diagnosis/target_summary.h"

#include "diagnosis/diagnosis.h"
#include "ip_address.h"
#include "records.h"

namespace reportsvc {

std::vector<TargetSummary> summariseTargets(std::string_view reportID, std::int64_t createdMs,
                                            std::string_view document,
                                            std::string_view clientAddress) {
  std::vector<TargetSummary> rows;
  auto report = checker::readReport(document);
  if (report.Err) return rows;
  const auto playerAddress = checker::parseIPAddress(report.Value.PlayerIP);
  const std::string player =
      playerAddress ? checker::formatIPAddress(*playerAddress) : std::string(clientAddress);
  // Where a route ends needs no provider blocks: only its segment would.
  const AddressBlocks none;
  for (const checker::ServerCheck& check : report.Value.Servers) {
    TargetSummary row;
    row.ReportID = std::string(reportID);
    row.CreatedMs = createdMs;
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
