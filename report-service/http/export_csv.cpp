/*
 * Builds two CSV texts in memory: one line per report, or one line per incident target followed by
 * a line for each of its end hops. Both builders drive a CSVWriter the same way: a header row,
 * then cell after cell with end() closing each line, and take() giving the finished text. Cells
 * meet their header by position alone, so a column added or moved in the header must change in
 * every kind of row as well.
 */
#include "http/export_csv.h"

#include <algorithm>
#include <cstdio>

#include "http/csv_export.h"
#include "pages/page_format.h"

namespace reportsvc {
namespace {

// The separator goes in only once text holds something, so "a" and "b" give "a; b" and an empty
// list gives an empty cell.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

// Three decimals, so 0.66667 becomes 0.667. snprintf stops at the array's size, so an outsized
// value is cut short instead of running past it.
std::string shareText(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", share);
  return text;
}

// The first entry with the same host text and the port in its list wins. A target that matches
// none gets an empty name, and its rows are still written.
std::string serverName(const std::vector<checker::ServerEntry>& servers, const std::string& host,
                       std::int64_t port) {
  for (const checker::ServerEntry& server : servers)
    if (server.Host == host &&
        std::find(server.Ports.begin(), server.Ports.end(), port) != server.Ports.end())
      return server.Name;
  return {};
}

}  // namespace

std::string supportReportsCSV(const std::vector<ReportListing>& rows, const std::string& urlBase) {
  CSVWriter csv;
  csv.row({"id", "created_utc", "updated_utc", "player_ip", "client_address", "player_network",
           "targets", "failed_targets", "failing_targets", "url", "lagging_targets"});
  for (const ReportListing& row : rows) {
    csv.text(row.Meta.ID);
    csv.text(formatUTCTime(row.Meta.CreatedMs));
    csv.text(formatUTCTime(row.Meta.UpdatedMs));
    csv.text(row.PlayerIP);
    csv.text(row.ClientAddress);
    csv.text(row.PlayerNetwork);
    csv.number(row.Targets);
    csv.number(row.FailedTargets);
    csv.text(joined(row.FailingTargets));
    csv.text(urlBase + "/r/" + row.Token);
    csv.text(joined(row.LaggingTargets));  // last: the columns before keep their places
    csv.end();
  }
  return csv.take();
}

std::string incidentsCSV(const Incidents& incidents,
                         const std::vector<checker::ServerEntry>& servers) {
  CSVWriter csv;
  csv.row({"row",
           "window_from_utc",
           "window_to_utc",
           "target_name",
           "target",
           "reports",
           "players",
           "failing_players",
           "passing_players",
           "icmp_failed",
           "icmp_checked",
           "tcp_failed",
           "tcp_checked",
           "udp_failed",
           "udp_checked",
           "hop",
           "hop_name",
           "hop_network",
           "hop_players",
           "hop_players_passing",
           "hop_share",
           "hop_share_lower_bound",
           "likely_incident"});
  const std::string from = formatUTCTime(incidents.FromMs);
  const std::string to = formatUTCTime(incidents.ToMs);
  for (const TargetIncidents& t : incidents.Targets) {
    const std::string name = serverName(servers, t.Host, t.Port);
    const std::string target = t.Host + ":" + std::to_string(t.Port);
    csv.text("target");
    csv.text(from);
    csv.text(to);
    csv.text(name);
    csv.text(target);
    for (std::int64_t n : {t.Reports, t.Players, t.FailingPlayers, t.PassingPlayers, t.ICMPFailed,
                           t.ICMPChecked, t.TCPFailed, t.TCPChecked, t.UDPFailed, t.UDPChecked})
      csv.number(n);
    // The eight hop columns stay empty here: 5 + 10 + 8 = 23 cells, as many as the header names.
    for (int i = 0; i < 8; ++i) csv.text("");
    csv.end();
    for (const EndHop& hop : t.EndHops) {
      csv.text("hop");
      csv.text(from);
      csv.text(to);
      csv.text(name);
      csv.text(target);
      // Empty cells in place of the target's ten counts, so a sum over such a column takes each
      // target once and not again for every hop.
      for (int i = 0; i < 10; ++i) csv.text("");
      csv.text(hop.IP);
      csv.text(hop.Host);
      csv.text(hop.Network);
      csv.number(hop.Players);
      csv.number(hop.PlayersPassing);
      csv.text(shareText(hop.Share));
      csv.text(shareText(hop.ShareLowerBound));
      csv.text(hop.Likely ? "yes" : "no");
      csv.end();
    }
  }
  return csv.take();
}

}  // namespace reportsvc
