// Incidents across reports: the counting rules as a table, and a synthetic
// day of reports through the service's own API (SQLite in a temporary
// folder, a clock of the test's choosing) read back from the incidents page,
// its JSON and /metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api_on_sqlite.h"
#include "diagnosis/address_prefix.h"
#include "diagnosis/incidents.h"
#include "diagnosis/metrics.h"
#include "diagnosis/network_of.h"
#include "diagnosis/peer_comparison.h"
#include "formats/records.h"
#include "headless_chromium.h"
#include "http/api.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;

const std::vector<checker::ServerEntry> kServers = {{"Main", "203.0.113.10", {27015}}};

// A target row as the storage gives it back: player is the address the
// report came from.
TargetSummary row(std::string report, std::int64_t createdMs, std::string player, bool icmp,
                  bool tcp, bool udp, std::string endIP, std::vector<std::string> route = {}) {
  TargetSummary r;
  r.ReportID = std::move(report);
  r.CreatedMs = createdMs;
  r.Host = "203.0.113.10";
  r.Port = 27015;
  r.Player = std::move(player);
  r.ICMPOK = icmp;
  r.TCPOK = tcp;
  r.UDPOK = udp;
  // The checker runs the port checks only after an answered ICMP.
  r.TCPRan = r.UDPRan = icmp;
  r.EndIP = std::move(endIP);
  r.RouteHops = std::move(route);
  return r;
}

// Players from distinct /24 networks.
std::string home(int n) {
  return "198." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".7";
}

const EndHop* hopNamed(const std::vector<EndHop>& hops, const std::string& ip) {
  for (const EndHop& hop : hops)
    if (hop.IP == ip) return &hop;
  return nullptr;
}

struct CountingCase {
  const char* Label;
  std::vector<TargetSummary> Rows;
  std::size_t LikelyHops;
  std::int64_t TopPlayers;
  bool FailingForMost;
  std::int64_t FailingPlayers;
  std::int64_t PassingPlayers;
};

TEST(Incidents, CountingRules) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.WindowMs = 1'000'000;
  settings.MinPlayers = 3;
  settings.Servers = kServers;
  const std::vector<CountingCase> cases = {
      {"three players end at one hop",
       {row("a", now, home(1), false, false, false, "192.0.2.9"),
        row("b", now, home(2), false, false, false, "192.0.2.9"),
        row("c", now, home(3), false, false, false, "192.0.2.9")},
       1,
       3,
       false,
       3,
       0},
      {"one player three times is one player",
       {row("a", now, home(1), false, false, false, "192.0.2.9"),
        row("b", now - 1, home(1), false, false, false, "192.0.2.9"),
        row("c", now - 2, home(1), false, false, false, "192.0.2.9"),
        row("d", now, home(2), false, false, false, "192.0.2.9")},
       0,
       2,
       false,
       2,
       0},
      {"one network under many addresses is one player",
       {row("a", now, "198.51.100.1", false, false, false, "192.0.2.9"),
        row("b", now, "198.51.100.2", false, false, false, "192.0.2.9"),
        row("c", now, "198.51.100.3", false, false, false, "192.0.2.9"),
        row("d", now, "2001:db8:1:2::1", false, false, false, "192.0.2.9"),
        row("e", now, "2001:db8:1:2::ff", false, false, false, "192.0.2.9")},
       0,
       2,
       false,
       2,
       0},
      {"routes of passing reports do not count",
       {row("a", now, home(1), true, true, true, "192.0.2.9"),
        row("b", now, home(2), true, true, true, "192.0.2.9"),
        row("c", now, home(3), false, false, false, "192.0.2.9")},
       0,
       1,
       false,
       1,
       2},
      {"reports before the window do not count",
       {row("a", now - 1'000'001, home(1), false, false, false, "192.0.2.9"),
        row("b", now - 1'000'000, home(2), false, false, false, "192.0.2.9"),
        row("c", now, home(3), false, false, false, "192.0.2.9")},
       0,
       2,
       false,
       2,
       0},
      {"failed and then passed is passing",
       {row("a", now - 10, home(1), false, false, false, "192.0.2.9"),
        row("b", now, home(1), true, true, true, "203.0.113.10"),
        row("c", now - 10, home(2), false, false, false, "192.0.2.9"),
        row("d", now, home(2), true, true, true, "203.0.113.10"),
        row("e", now, home(3), false, false, false, "192.0.2.9")},
       0,
       1,
       false,
       1,
       2},
      {"passed and then failed is failing",
       {row("a", now - 10, home(1), true, true, true, "203.0.113.10"),
        row("b", now, home(1), false, false, false, "192.0.2.9")},
       0,
       1,
       false,
       1,
       0},
      {"six homes ending at their own router are no incident",
       {row("a", now, home(1), false, false, false, "192.168.1.1"),
        row("b", now, home(2), false, false, false, "192.168.1.1"),
        row("c", now, home(3), false, false, false, "192.168.1.1"),
        row("d", now, home(4), false, false, false, "100.64.0.1"),
        row("e", now, home(5), false, false, false, "169.254.0.1"),
        row("f", now, home(6), false, false, false, "fe80::1")},
       0,
       0,
       false,
       6,
       0},
      {"hop addresses that do not parse count nowhere",
       {row("a", now, home(1), false, false, false, "192.0.2.300"),
        row("b", now, home(2), false, false, false, "not-an-address"),
        row("c", now, home(3), false, false, false, "192.0.2.9 ")},
       0,
       0,
       false,
       3,
       0},
      {"a report from an address that does not parse counts nowhere",
       {row("a", now, "", false, false, false, "192.0.2.9"),
        row("b", now, "somewhere", false, false, false, "192.0.2.9")},
       0,
       0,
       false,
       0,
       0},
      {"failing for most while the responder answers another",
       {row("a", now, home(1), true, false, false, "203.0.113.10"),
        row("b", now, home(2), true, false, false, "203.0.113.10"),
        row("c", now, home(3), true, true, true, "203.0.113.10")},
       0,
       2,
       true,
       2,
       1},
      {"failing for everyone: nobody else is answered",
       {row("a", now, home(1), true, false, false, ""),
        row("b", now, home(2), true, false, false, "")},
       0,
       0,
       false,
       2,
       0},
      {"failing for half is not most",
       {row("a", now, home(1), true, false, false, ""),
        row("b", now, home(2), true, true, true, "")},
       0,
       0,
       false,
       1,
       1},
  };
  for (const CountingCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const Incidents found = findIncidents(c.Rows, now, settings);
    std::size_t likely = 0;
    for (const EndHop& hop : found.Hops) likely += hop.Likely;
    EXPECT_EQ(likely, c.LikelyHops);
    EXPECT_EQ(found.Hops.empty() ? 0 : found.Hops.front().Players, c.TopPlayers);
    if (c.FailingPlayers + c.PassingPlayers == 0) {
      EXPECT_TRUE(found.Targets.empty());
      continue;
    }
    ASSERT_EQ(found.Targets.size(), 1u);
    EXPECT_EQ(found.Targets[0].FailingForMost, c.FailingForMost);
    EXPECT_EQ(found.Targets[0].FailingPlayers, c.FailingPlayers);
    EXPECT_EQ(found.Targets[0].PassingPlayers, c.PassingPlayers);
  }
}

// ICMP failed, so the port checks never ran: one ICMP failure, no TCP or
// UDP failure, and the port checks are not counted as checks either.
TEST(Incidents, SkippedPortChecksAreNoFailures) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.Servers = kServers;
  std::vector<TargetSummary> rows = {row("a", now, home(1), false, false, false, "192.0.2.9"),
                                     row("b", now, home(2), true, false, true, "203.0.113.10")};
  TargetSummary notChecked = row("c", now, home(3), false, false, false, "");
  notChecked.ICMPRan = false;  // the deadline ended before any check
  rows.push_back(notChecked);
  const Incidents found = findIncidents(rows, now, settings);
  ASSERT_EQ(found.Targets.size(), 1u);
  const TargetIncidents& t = found.Targets[0];
  EXPECT_EQ(t.Reports, 3);
  EXPECT_EQ(t.ICMPFailed, 1);
  EXPECT_EQ(t.TCPFailed, 1);
  EXPECT_EQ(t.UDPFailed, 0);
  EXPECT_EQ(t.ICMPChecked, 2);
  EXPECT_EQ(t.TCPChecked, 1);
  EXPECT_EQ(t.UDPChecked, 1);
  EXPECT_EQ(t.Players, 2) << "a report in which nothing ran says nothing of its player";
  EXPECT_EQ(t.FailingPlayers, 2);

  std::vector<checker::ServerEntry> servers = {{"Main", "203.0.113.10", {27015}}};
  const std::string metrics = metricsText(0, found, servers);
  const std::string target = "host=\"203.0.113.10\",port=\"27015\"";
  for (const std::string& line : {"quorvel_target_failures{" + target + ",check=\"icmp\"} 1\n",
                                  "quorvel_target_failures{" + target + ",check=\"tcp\"} 1\n",
                                  "quorvel_target_failures{" + target + ",check=\"udp\"} 0\n",
                                  "quorvel_target_checks{" + target + ",check=\"udp\"} 1\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

TEST(Incidents, TargetsOffTheServerListCountNowhere) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.MinPlayers = 1;
  settings.Servers = kServers;
  std::vector<TargetSummary> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(row("a" + std::to_string(i), now, home(i), false, false, false, "192.0.2.9"));
    rows.back().Host = "198.51.100.200";
    rows.push_back(row("b" + std::to_string(i), now, home(i), false, false, false, "192.0.2.9"));
    rows.back().Port = 27016;
  }
  const Incidents found = findIncidents(rows, now, settings);
  EXPECT_TRUE(found.Targets.empty());
  EXPECT_TRUE(found.Hops.empty());
  EXPECT_EQ(found.Reports, 0);
}

TEST(Incidents, WilsonLowerBound) {
  struct Case {
    std::int64_t Failing, Total;
    double Low, High;
  };
  // Bounds worked out by hand from the formula with z = 1.96.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 0},
                                         {0, 10, 0, 1e-12},
                                         {5, 6, 0.435, 0.437},
                                         {6, 600, 0.0045, 0.0047},
                                         {25, 25, 0.866, 0.868},
                                         {50, 100, 0.403, 0.405}}) {
    SCOPED_TRACE(std::to_string(c.Failing) + " of " + std::to_string(c.Total));
    const double bound = wilsonLowerBound(c.Failing, c.Total);
    EXPECT_GE(bound, c.Low);
    EXPECT_LE(bound, c.High);
  }
}

// 600 players' routes pass the provider's edge and 6 of them end there
// failing; 6 players' routes pass a transit hop and 5 of them end there.
// More players end at the edge, yet the transit hop is the incident.
TEST(Incidents, ShareRanksTransitAboveAnEdgeEveryRoutePasses) {
  const std::int64_t now = 10'000'000;
  const std::string edge = "203.0.113.1";
  const std::string transit = "192.0.2.77";
  IncidentSettings settings;
  settings.MinPlayers = 5;
  settings.Servers = kServers;
  std::vector<TargetSummary> rows;
  int n = 0;
  for (int i = 0; i < 594; ++i, ++n)
    rows.push_back(row("p" + std::to_string(n), now, home(n), true, true, true, "203.0.113.10",
                       {"198.51.200.1", edge, "203.0.113.10"}));
  for (int i = 0; i < 6; ++i, ++n)
    rows.push_back(row("e" + std::to_string(n), now, home(n), false, false, false, edge,
                       {"198.51.200.1", edge}));
  for (int i = 0; i < 5; ++i, ++n)
    rows.push_back(
        row("t" + std::to_string(n), now, home(n), false, false, false, transit, {transit}));
  rows.push_back(row("t" + std::to_string(n), now, home(n), true, true, true, "203.0.113.10",
                     {transit, edge, "203.0.113.10"}));
  ++n;

  const Incidents found = findIncidents(rows, now, settings);
  ASSERT_GE(found.Hops.size(), 2u);
  EXPECT_EQ(found.Hops[0].IP, transit);
  EXPECT_EQ(found.Hops[0].Players, 5);
  EXPECT_EQ(found.Hops[0].PlayersPassing, 6);
  EXPECT_TRUE(found.Hops[0].Likely);
  const EndHop* atEdge = hopNamed(found.Hops, edge);
  ASSERT_NE(atEdge, nullptr);
  EXPECT_EQ(atEdge->Players, 6);
  EXPECT_EQ(atEdge->PlayersPassing, 601);
  EXPECT_LT(atEdge->ShareLowerBound, found.Hops[0].ShareLowerBound);
  ASSERT_EQ(found.Targets.size(), 1u);
  EXPECT_EQ(found.Targets[0].EndHops.front().IP, transit);

  // By network: the transit hop's /16 leads as well.
  ASSERT_FALSE(found.HopNetworks.empty());
  EXPECT_EQ(found.HopNetworks.front().Network, "192.0.0.0/16");
  EXPECT_EQ(found.HopNetworks.front().Players, 5);
}

// Lag across players: 20 players of one ISP whose loss begins at that ISP's
// hop, 200 elsewhere clean, name the ISP; one player with 500 lossy reports
// is one player and no incident.
TEST(Incidents, LagIncidentsNameTheNetworkWhereTheLossBegins) {
  const std::int64_t now = 9'900'000;
  IncidentSettings settings;
  settings.Servers = kServers;
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "198.51.100.0,198.51.100.255,64510,Home ISP\n"
      "192.0.2.0,192.0.2.255,64600,Transit\n");
  owners->build();
  settings.Owners = owners;
  auto lossy = [&](std::string id, std::int64_t at, std::string player, std::string kind,
                   std::string lossFrom) {
    TargetSummary r = row(std::move(id), at, std::move(player), true, true, true, "203.0.113.10",
                          {"198.51.100.1", "192.0.2.5", "203.0.113.10"});
    r.QualityKind = std::move(kind);
    r.LossFromIP = std::move(lossFrom);
    return r;
  };
  struct Case {
    const char* Name;
    std::vector<TargetSummary> Rows;
    std::int64_t Lagging;
    std::string LagIn;
  };
  std::vector<Case> cases;
  {
    Case c{"20 players of one ISP, 200 clean elsewhere", {}, 20, "AS64510 Home ISP"};
    for (int i = 0; i < 20; ++i)
      c.Rows.push_back(lossy("L" + std::to_string(i), now - 10 * 60'000 + i,
                             "10." + std::to_string(i) + ".0.7", i % 2 ? "loss_up" : "loss_both",
                             "198.51.100.1"));
    for (int i = 0; i < 200; ++i)
      c.Rows.push_back(lossy("G" + std::to_string(i), now - 20 * 60'000 + i,
                             "172." + std::to_string(16 + i / 200) + "." + std::to_string(i) + ".7",
                             i % 3 ? "good" : "icmp_limit_only", ""));
    cases.push_back(std::move(c));
  }
  {
    Case c{"one player with 500 lossy reports", {}, 1, ""};
    for (int i = 0; i < 500; ++i)
      c.Rows.push_back(lossy("P" + std::to_string(i), now - 50 * 60'000 + i * 5000, "10.1.1.7",
                             "loss_down", "198.51.100.1"));
    for (int i = 0; i < 30; ++i)
      c.Rows.push_back(lossy("G" + std::to_string(i), now - 20 * 60'000 + i,
                             "172.16." + std::to_string(i) + ".7", "good", ""));
    cases.push_back(std::move(c));
  }
  {
    // Delay has no loss start: lagging players, but no network to name.
    Case c{"delay for everyone", {}, 6, ""};
    for (int i = 0; i < 6; ++i)
      c.Rows.push_back(lossy("D" + std::to_string(i), now - 60'000,
                             "10." + std::to_string(i) + ".0.7", "delay", ""));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Incidents found = findIncidents(c.Rows, now, settings);
    ASSERT_EQ(found.Targets.size(), 1u);
    const TargetIncidents& t = found.Targets[0];
    EXPECT_EQ(t.LaggingPlayers, c.Lagging);
    EXPECT_EQ(t.LagIn, c.LagIn);
    std::int64_t binned = 0;
    for (const TimeBin& bin : t.Bins) binned += bin.LaggingPlayers;
    EXPECT_GE(binned, c.Lagging) << "each lagging player's latest bin lags";
    if (!c.LagIn.empty()) {
      ASSERT_FALSE(t.LagNetworks.empty());
      const LagNetwork& first = t.LagNetworks.front();
      EXPECT_EQ(first.Network, c.LagIn);
      EXPECT_EQ(first.Players, 20);
      EXPECT_EQ(first.PlayersPassing, 220);  // every route passed the ISP's hop
      EXPECT_TRUE(first.Likely);
      EXPECT_DOUBLE_EQ(first.ShareLowerBound, wilsonLowerBound(20, 220));
      const std::string metrics = metricsText(0, found, kServers);
      EXPECT_NE(metrics.find("quorvel_lag_incident_players{network=\"AS64510 Home ISP\",host=\"203."
                             "0.113.10\",port=\"27015\"} 20\n"),
                std::string::npos)
          << metrics;
    }
    EXPECT_NE(metricsText(0, found, kServers)
                  .find("quorvel_target_lag_players{host=\"203.0.113.10\",port=\"27015\"} " +
                        std::to_string(c.Lagging) + "\n"),
              std::string::npos);
    // The incidents page says it in words, names the network only for an
    // incident, and reads whole on a laptop and a phone.
    const std::string page = renderIncidentsPage(found);
    const std::string notice = "потери начинаются в сети <span class=\"mono\">";
    EXPECT_EQ(page.find(notice) != std::string::npos, !c.LagIn.empty());
    EXPECT_NE(page.find("С лагами (потери или задержка по последнему замеру) — " +
                        std::to_string(c.Lagging) + " из"),
              std::string::npos);
    if (c.LagIn.empty()) continue;
    EXPECT_NE(page.find("у 20 из 20 игроков с лагами потери начинаются в сети <span "
                        "class=\"mono\">AS64510 Home ISP</span>"),
              std::string::npos);
    for (int width : {390, 1280}) {
      SCOPED_TRACE(width);
      const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) /
                           ("incidents-lag-" + std::to_string(width) + ".png");
      fs::create_directories(png.parent_path());
      // Prose may wrap inside a name; the page must not be wider than the
      // screen.
      auto layout = reportsvc::testing::checkLayout(page, width, {}, png);
      ASSERT_FALSE(layout.Err) << layout.Err.text();
      EXPECT_EQ(layout.Value.Width, width);
      std::string problems;
      for (const std::string& problem : layout.Value.Problems) problems += "\n  " + problem;
      EXPECT_TRUE(layout.Value.Problems.empty()) << problems;
    }
  }
}

// Failures that gather in one network of players, and the players per bin.
TEST(Incidents, NetworksOfPlayersAndBinsOverTime) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.WindowMs = 30 * 60'000;
  settings.BinMs = 5 * 60'000;
  settings.Servers = kServers;
  const std::int64_t from = now - settings.WindowMs;
  std::vector<TargetSummary> rows = {
      // bin 0: one passing; bin 2: two failing of one ISP; the same player
      // fails then passes inside bin 5, and the window's last instant is in it.
      row("a", from + 1, "203.0.113.200", true, true, true, "203.0.113.10"),
      row("b", from + 2 * 300'000, "198.51.1.1", false, false, false, "192.0.2.9"),
      row("c", from + 2 * 300'000 + 5, "198.51.2.1", false, false, false, "192.0.2.9"),
      row("d", now - 100, "192.0.2.50", false, false, false, "192.0.2.9"),
      row("e", now, "192.0.2.50", true, true, true, "203.0.113.10"),
  };
  const Incidents found = findIncidents(rows, now, settings);
  ASSERT_EQ(found.Targets.size(), 1u);
  const TargetIncidents& t = found.Targets[0];
  ASSERT_EQ(t.Bins.size(), 6u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 1}, {0, 0}, {2, 0},
                                                                       {0, 0}, {0, 0}, {0, 1}};
  for (std::size_t i = 0; i < t.Bins.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.Bins[i].FromMs, from + static_cast<std::int64_t>(i) * 300'000);
    EXPECT_EQ(t.Bins[i].FailingPlayers, expected[i].first);
    EXPECT_EQ(t.Bins[i].PassingPlayers, expected[i].second);
  }
  ASSERT_EQ(t.FailingNetworks.size(), 1u);
  EXPECT_EQ(t.FailingNetworks[0].Network, "198.51.0.0/16");
  EXPECT_EQ(t.FailingNetworks[0].FailingPlayers, 2);
  EXPECT_EQ(t.FailingNetworks[0].Players, 2);
}

// A player who keeps failing and passing is intermittent, not recovered:
// each pattern is one player's reports in time order (F fails, P passes).
TEST(Incidents, PlayersWhoFailedInTheWindowAndIntermittentOnes) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.Servers = kServers;
  struct Case {
    const char* Label;
    std::vector<std::string> Players;  // one pattern per player
    std::int64_t FailingNow, FailedInWindow, Intermittent;
  };
  const std::vector<Case> cases = {
      {"twelve players fail 2 of 4 passes, the latest passing",
       std::vector<std::string>(12, "FPFP"), 0, 12, 12},
      {"alternating, the latest failing", {"PFPF"}, 1, 1, 1},
      {"failed, then recovered", {"FFPP", "PFFP"}, 0, 2, 0},
      {"failing since some time", {"PPFF"}, 1, 1, 0},
      {"never failed", {"PPPP"}, 0, 0, 0},
      {"a mix", {"FPFP", "FFPP", "PPPF", "PPPP", "FPPF"}, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::vector<TargetSummary> rows;
    for (std::size_t p = 0; p < c.Players.size(); ++p) {
      const std::string& pattern = c.Players[p];
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool passes = pattern[i] == 'P';
        rows.push_back(row("r" + std::to_string(p) + "-" + std::to_string(i),
                           now - 1000 * static_cast<std::int64_t>(pattern.size() - i),
                           home(static_cast<int>(p)), passes, passes, passes,
                           passes ? "203.0.113.10" : "192.0.2.9"));
      }
    }
    const Incidents found = findIncidents(rows, now, settings);
    ASSERT_EQ(found.Targets.size(), 1u);
    EXPECT_EQ(found.Targets[0].FailingPlayers, c.FailingNow);
    EXPECT_EQ(found.Targets[0].PlayersFailedInWindow, c.FailedInWindow);
    EXPECT_EQ(found.Targets[0].IntermittentPlayers, c.Intermittent);
  }
}

// A hop in the hosting's own prefixes or AS numbers is the hosting's, never
// its /16 nor what the owner table says.
TEST(Incidents, TheHostingsOwnHopsAreTheHostingsNetwork) {
  const std::int64_t now = 10'000'000;
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "203.0.113.0,203.0.113.255,64520,Transit Net\n"
      "192.0.2.0,192.0.2.127,64520,Transit Net\n"
      "192.0.2.128,192.0.2.255,64531,Hosting Backbone\n");
  owners->build();
  std::vector<TargetSummary> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(row("e" + std::to_string(i), now - i, home(i), false, false, false,
                       "203.0.113.1", {"203.0.113.1"}));
    rows.push_back(row("b" + std::to_string(i), now - i, home(10 + i), false, false, false,
                       "192.0.2.200", {"192.0.2.200"}));
    rows.push_back(row("t" + std::to_string(i), now - i, home(20 + i), false, false, false,
                       "192.0.2.9", {"192.0.2.9"}));
  }
  struct Case {
    const char* Label;
    std::shared_ptr<const IPOwnerTable> Owners;
    std::vector<std::int64_t> ProviderASNs;
    std::string Edge, Backbone, Transit;  // networks of 203.0.113.1, 192.0.2.200, 192.0.2.9
  };
  const std::vector<Case> cases = {
      {"the prefixes alone", nullptr, {}, "сеть хостинга", "192.0.0.0/16", "192.0.0.0/16"},
      {"the prefixes over the table, the AS numbers through it",
       owners,
       {64531},
       "сеть хостинга",
       "сеть хостинга",
       "AS64520 Transit Net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    IncidentSettings settings;
    settings.Servers = kServers;
    settings.MinPlayers = 3;
    settings.Owners = c.Owners;
    settings.ProviderBlocks = AddressBlocks::parse("203.0.113.0/24").Value;
    settings.ProviderASNs = c.ProviderASNs;
    const Incidents found = findIncidents(rows, now, settings);
    for (const auto& [ip, network] : std::vector<std::pair<std::string, std::string>>{
             {"203.0.113.1", c.Edge}, {"192.0.2.200", c.Backbone}, {"192.0.2.9", c.Transit}}) {
      const EndHop* hop = hopNamed(found.Hops, ip);
      ASSERT_NE(hop, nullptr) << ip;
      EXPECT_EQ(hop->Network, network) << ip;
    }
    std::vector<std::string> networks;
    for (const HopNetwork& n : found.HopNetworks) networks.push_back(n.Network);
    EXPECT_NE(std::find(networks.begin(), networks.end(), "сеть хостинга"), networks.end());
    EXPECT_EQ(std::find(networks.begin(), networks.end(), "203.0.0.0/16"), networks.end());
  }
}

// The one rule for a client's network (players, the limits per network) and
// the wider network of owners, for every spelling of an address.
TEST(Incidents, NetworkKeys) {
  struct Case {
    const char* Address;
    const char* Player;
    const char* Network;
  };
  for (const Case& c : std::vector<Case>{
           {"198.51.100.77", "198.51.100.0/24", "198.51.0.0/16"},
           {"198.51.100.254", "198.51.100.0/24", "198.51.0.0/16"},
           {"198.51.101.1", "198.51.101.0/24", "198.51.0.0/16"},
           {"::ffff:198.51.100.77", "198.51.100.0/24", "198.51.0.0/16"},
           {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
           {"2001:DB8:1:2:0::7", "2001:db8:1:2::/64", "2001:db8:1::/48"},
           {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1::/48"},
           {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
           {"2001:db8:1:2ff::9", "2001:db8:1:2ff::/64", "2001:db8:1::/48"},
           {"not an address", "", ""},
           {"", "", ""},
       }) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(playerNetwork(c.Address), c.Player);
    EXPECT_EQ(networkOf(c.Address), c.Network);
  }
}

// The view across players a failing verdict adds, as a table of crowds.
TEST(Incidents, PeerComparisonSentence) {
  const std::int64_t now = 10'000'000;
  const std::int64_t hour = 60 * 60'000;
  // mine: players in 198.51.0.0/16 (the player's network), others elsewhere.
  auto crowd = [&](int mineFailing, int mine, int othersFailing, int others) {
    std::vector<TargetSummary> rows;
    for (int i = 0; i < mine; ++i)
      rows.push_back(row("m" + std::to_string(i), now - 1 - i, "198.51." + std::to_string(i) + ".9",
                         i >= mineFailing, i >= mineFailing, i >= mineFailing, ""));
    for (int i = 0; i < others; ++i)
      rows.push_back(row("o" + std::to_string(i), now - 1 - i, home(300 + i), i >= othersFailing,
                         i >= othersFailing, i >= othersFailing, ""));
    return rows;
  };
  struct Case {
    const char* Label;
    std::vector<TargetSummary> Rows;
    std::int64_t WindowMs;
    std::string Sentence;
  };
  std::vector<TargetSummary> superseded = crowd(1, 1, 0, 2);
  superseded.push_back(row("later", now, "198.51.0.9", true, true, true, ""));
  std::vector<TargetSummary> elsewhere = crowd(0, 0, 2, 3);
  elsewhere.push_back(row("x", now, home(900), false, false, false, ""));
  elsewhere.back().Host = "203.0.113.99";  // another target
  elsewhere.push_back(row("y", now - 4 * hour, home(901), false, false, false, ""));
  const std::vector<Case> cases = {
      {"the example", crowd(8, 9, 2, 120), hour,
       "за последний час: не отвечает у 8 из 9 игроков вашей сети и у 2 из 120 остальных"},
      {"one of one, twenty-one others", crowd(1, 1, 0, 21), hour,
       "за последний час: не отвечает у 1 из 1 игрока вашей сети и у 0 из 21 остального"},
      {"nobody else", crowd(3, 11, 0, 0), hour,
       "за последний час: не отвечает у 3 из 11 игроков вашей сети; других игроков не было"},
      {"failed, then passed", superseded, hour,
       "за последний час: не отвечает у 0 из 1 игрока вашей сети и у 0 из 2 остальных"},
      {"only others; another target and an older report left out", elsewhere, 3 * hour,
       "за последние 3 ч: не отвечает у 2 из 3 остальных игроков"},
      {"nobody at all", {}, hour, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const PeerComparison found =
        comparePeers(c.Rows, "203.0.113.10", 27015, "198.51.77.5", now, c.WindowMs);
    EXPECT_EQ(peerComparisonSentence(found, c.WindowMs), c.Sentence);
  }
}

// The view across players of a lagging quality verdict: each player's
// latest judged stream counts (a later stream too short to call, or none,
// leaves the earlier one standing), and "only you", "your network" and
// "everyone" read differently.
TEST(Incidents, QualityPeersCountEachPlayersLatestJudgedStream) {
  const std::int64_t now = 50'000'000;
  const std::int64_t hour = 60 * 60'000;
  auto stream = [&](std::string id, std::int64_t at, std::string player, std::string kind) {
    TargetSummary r = row(std::move(id), at, std::move(player), true, true, true, "");
    r.QualityKind = std::move(kind);
    return r;
  };
  // The player is 198.51.77.5: its network is 198.51.0.0/16.
  auto crowd = [&](int mineLagging, int mine, int othersLagging, int others) {
    std::vector<TargetSummary> rows = {stream("me", now - 1, "198.51.77.5", "loss_up")};
    for (int i = 1; i < mine; ++i)
      rows.push_back(stream("m" + std::to_string(i), now - 1 - i,
                            "198.51." + std::to_string(i) + ".9",
                            i < mineLagging ? "loss_down" : "good"));
    for (int i = 0; i < others; ++i)
      rows.push_back(stream("o" + std::to_string(i), now - 1 - i, home(300 + i),
                            i < othersLagging ? "delay" : "icmp_limit_only"));
    return rows;
  };
  std::vector<TargetSummary> judged = crowd(1, 1, 0, 3);
  // A lagging stream, then one too short to call: still lagging.
  judged.push_back(stream("a1", now - 600'000, home(400), "loss_both"));
  judged.push_back(stream("a2", now - 500'000, home(400), "too_few"));
  // Only streams that say nothing: not a player of this view.
  judged.push_back(stream("b1", now - 600'000, home(401), "not_measured"));
  judged.push_back(stream("b2", now - 500'000, home(401), ""));
  // Lagging, then clean: clean.
  judged.push_back(stream("c1", now - 600'000, home(402), "loss_up"));
  judged.push_back(stream("c2", now - 500'000, home(402), "good"));
  // Older than the window.
  judged.push_back(stream("d", now - 2 * hour, home(403), "loss_up"));
  const struct {
    const char* Label;
    std::vector<TargetSummary> Rows;
    QualityPeers Peers;
    std::string Said;
  } cases[] = {
      {"only this player", crowd(1, 1, 0, 6), {1, 1, 0, 6}, "Лаги только у этого игрока"},
      {"the player's network", crowd(4, 4, 0, 10), {4, 4, 0, 10}, "у провайдера игрока"},
      {"everyone", crowd(1, 2, 4, 5), {1, 2, 4, 5}, "причина общая"},
      {"latest judged stream",
       judged,
       {1, 1, 1, 5},
       ": лаги у 1 из 1 игрока вашей сети и у 1 из 5"},
      {"nobody else", crowd(1, 1, 0, 0), {1, 1, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const QualityPeers found =
        compareQualityPeers(c.Rows, "203.0.113.10", 27015, "198.51.77.5", now, hour);
    EXPECT_EQ(found, c.Peers);
    const std::string sentence = qualityPeersSentence(found, "198.51.0.0/16", hour);
    if (c.Said.empty())
      EXPECT_EQ(sentence, "");
    else
      EXPECT_NE(sentence.find(c.Said), std::string::npos) << sentence;
  }
}

// The comparison weighed into a failing verdict: when it settles where the
// fault is, the sentence says so instead of guessing from the checks.
TEST(Incidents, PeersSettleWhereTheFaultIs) {
  const std::int64_t hour = 60 * 60'000;
  checker::ServerCheck udp;
  udp.Name = "Main";
  udp.Host = "203.0.113.10";
  udp.Port = 27015;
  udp.ICMP = {true, 20, ""};
  udp.TCP = {true, 21, ""};
  udp.UDP = {false, 0, "нет ответа"};
  udp.ICMPTrace = {{1, "192.168.1.1", "", 1, false}, {2, "203.0.113.10", "", 20, false}};
  udp.UDPTrace = udp.ICMPTrace;
  const TargetVerdict alone = diagnoseTarget(udp, AddressBlocks{});
  struct Case {
    const char* Label;
    PeerComparison Peers;
    PeerFinding Finding;
    std::vector<std::string> Said;
    std::vector<std::string> NeverSaid;
  };
  const std::vector<Case> cases = {
      {"only this player of many",
       {1, 3, 0, 20},
       PeerFinding::OnlyPlayer,
       {"только у этого игрока", "у остальных 22 игроков", "UDP отбрасывает роутер игрока"},
       {"на узле"}},
      {"only this player, but too few others to tell",
       {1, 2, 0, 1},
       PeerFinding::None,
       {"на узле",
        "Для сравнения, за последний час: не отвечает у 1 из 2 игроков вашей сети и у "
        "0 из 1 остального."},
       {"только у этого игрока"}},
      {"the player's whole ISP, nobody else",
       {9, 10, 1, 40},
       PeerFinding::NetworkOutage,
       {"не отвечает у 9 из 10 игроков сети AS64510 Home ISP",
        "и отвечает у 39 из 40 игроков других сетей", "сбой у провайдера игрока (AS64510 Home ISP)",
        "ничего исправить не может"},
       {"на узле"}},
      {"the ISP fails, but so do many elsewhere",
       {9, 10, 10, 40},
       PeerFinding::None,
       {"Для сравнения"},
       {"провайдера"}},
      {"nearly everyone everywhere",
       {4, 4, 30, 32},
       PeerFinding::Everyone,
       {"у 34 из 36 игроков", "на стороне сервера, хостинга"},
       {"на узле", "роутер"}},
      {"nobody else checked",
       {1, 1, 0, 0},
       PeerFinding::None,
       {"Другие игроки этот сервер за последний час не проверяли"},
       {"Для сравнения"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TargetVerdict v = alone;
    weighPeers(v, udp, c.Peers, "AS64510 Home ISP", hour);
    EXPECT_EQ(v.PeersSay, c.Finding);
    ASSERT_TRUE(v.Peers);
    EXPECT_EQ(*v.Peers, c.Peers);
    EXPECT_EQ(v.PeersText, peerComparisonSentence(c.Peers, hour));
    for (const std::string& part : c.Said)
      EXPECT_NE(v.Sentence.find(part), std::string::npos) << part << " in " << v.Sentence;
    for (const std::string& part : c.NeverSaid)
      EXPECT_EQ(v.Sentence.find(part), std::string::npos) << part << " in " << v.Sentence;
  }
}

// A report whose routes all end at the player's ISP gets the word on the
// player's side (the router, the protection software) until the players of
// that ISP show it fails for nearly all of them: then the ISP is named.
TEST(Incidents, AnOutageOfThePlayersISPReplacesTheAdviceOnTheRouter) {
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add("198.51.0.0,198.51.127.255,64510,Home ISP\n");
  owners->build();
  NetworkFacts facts;
  facts.Owners = owners;
  checker::ServerCheck check;
  check.Name = "Main";
  check.Host = "203.0.113.10";
  check.Port = 27015;
  check.ICMP = {false, 0, "таймаут"};
  check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
  check.ICMPTrace = {{1, "192.168.1.1", "", 1, false},
                     {2, "198.51.100.1", "bras.example", 3, false},
                     {3, "", "", 0, true}};
  checker::Report report;
  report.PlayerIP = "198.51.100.20";
  report.Servers = {check};
  const std::int64_t now = 10'000'000;
  const std::int64_t hour = 60 * 60'000;
  std::vector<TargetSummary> rows;
  // The ISP's players (the player among them) fail, everyone else passes.
  for (int i = 0; i < 8; ++i)
    rows.push_back(row("m" + std::to_string(i), now - i,
                       "198.51." + std::to_string(100 + i) + ".20", false, false, false,
                       "198.51.100.1"));
  for (int i = 0; i < 20; ++i)
    rows.push_back(row("o" + std::to_string(i), now - i, home(300 + i), true, true, true, ""));
  ReportDiagnosis before = diagnoseReport(report, facts);
  ASSERT_NE(before.Summary.find("защитное ПО"), std::string::npos) << before.Summary;
  ReportDiagnosis after = before;
  addPeerComparisons(after, report, rows, report.PlayerIP, now, hour, owners.get());
  EXPECT_EQ(after.Targets[0].PeersSay, PeerFinding::NetworkOutage);
  EXPECT_EQ(after.Summary, networkOutageSummary("AS64510 Home ISP"));
  EXPECT_NE(after.Summary.find("AS64510 Home ISP"), std::string::npos);
  EXPECT_EQ(after.Summary.find("защитное ПО"), std::string::npos);
  // Without the others the advice stands.
  ReportDiagnosis mine = before;
  rows.resize(8);
  addPeerComparisons(mine, report, rows, report.PlayerIP, now, hour, owners.get());
  EXPECT_EQ(mine.Summary, before.Summary);
}

// Players of the player's ISP under another AS number of the same
// organisation are the player's network.
TEST(Incidents, OneOrganisationIsOneNetworkInTheComparison) {
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "198.51.0.0,198.51.127.255,64510,Home ISP\n"
      "198.51.128.0,198.51.255.255,64511,home isp \n"
      "198.18.0.0,198.18.255.255,64520,Other Net\n");
  owners->build();
  const std::int64_t now = 10'000'000;
  const std::vector<TargetSummary> rows = {
      row("a", now, "198.51.1.7", false, false, false, ""),
      row("b", now, "198.51.200.7", false, false, false, ""),
      row("c", now, "198.18.1.7", true, true, true, ""),
  };
  EXPECT_EQ(comparePeers(rows, "203.0.113.10", 27015, "198.51.1.7", now, 60 * 60'000, owners.get()),
            (PeerComparison{2, 2, 0, 1}));
}

// With an owner table, hops and players group by owner where the table
// knows them (two providers inside one /16, one transit AS across two /16s)
// and by the /16 where it does not; the comparison in a verdict takes the
// player's owner as "your network" the same way.
TEST(Incidents, OwnersGroupHopsPlayersAndTheComparison) {
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "198.51.0.0,198.51.127.255,64510,Alpha Net\n"
      "198.51.128.0,198.51.255.255,64520,\"Beta \"\"Home\"\"\"\n"
      "192.0.2.0,192.0.2.255,64999,Transit Co\n"
      "203.0.113.0,203.0.113.255,64999,Transit Co\n");
  owners->build();
  const std::int64_t now = 10'000'000;
  std::vector<TargetSummary> rows;
  for (int i = 1; i <= 6; ++i)  // Alpha's players, all failing at 192.0.2.1
    rows.push_back(row("a" + std::to_string(i), now - i, "198.51." + std::to_string(i) + ".7",
                       false, false, false, "192.0.2.1", {"192.0.2.1"}));
  for (int i = 200; i <= 202; ++i)  // Beta's players failing at 203.0.113.1
    rows.push_back(row("b" + std::to_string(i), now - i, "198.51." + std::to_string(i) + ".7",
                       false, false, false, "203.0.113.1", {"203.0.113.1"}));
  rows.push_back(row("b203", now - 1, "198.51.203.7", true, true, true, "", {"203.0.113.1"}));
  rows.push_back(row("u", now - 1, "198.18.5.7", true, true, true, "", {"203.0.113.1"}));

  IncidentSettings settings;
  settings.Servers = kServers;
  struct Group {
    std::string Network;
    std::int64_t Players, Failing;
  };
  struct Case {
    const char* Label;
    std::shared_ptr<const IPOwnerTable> Owners;
    std::vector<Group> FailingNetworks;         // players' networks, most failing first
    std::vector<Group> HopNetworks;             // Players = failing, Failing = passing
    std::string EndHopNetwork;                  // of 192.0.2.1
    PeerComparison AlphaPlayer, UnknownPlayer;  // "your network" for 198.51.3.9, 198.18.5.7
    std::string ConcentratedIn;  // the players' network holding 3/4 of the failing ones
  };
  const std::vector<Case> cases = {
      {"by owner",
       owners,
       {{"AS64510 Alpha Net", 6, 6}, {"AS64520 Beta \"Home\"", 4, 3}},
       {{"AS64999 Transit Co", 9, 11}},
       "AS64999 Transit Co",
       {6, 6, 3, 5},
       {0, 1, 9, 10},
       ""},  // 6 of 9 failing players: under three quarters
      {"by prefix without a table",
       nullptr,
       {{"198.51.0.0/16", 10, 9}},
       {{"192.0.0.0/16", 6, 6}, {"203.0.0.0/16", 3, 5}},
       "192.0.0.0/16",
       {9, 10, 0, 1},
       {0, 1, 9, 10},
       "198.51.0.0/16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    settings.Owners = c.Owners;
    const Incidents found = findIncidents(rows, now, settings);
    ASSERT_EQ(found.Targets.size(), 1u);
    EXPECT_EQ(found.Targets[0].ConcentratedIn, c.ConcentratedIn);
    const auto& networks = found.Targets[0].FailingNetworks;
    ASSERT_EQ(networks.size(), c.FailingNetworks.size());
    for (std::size_t i = 0; i < networks.size(); ++i) {
      EXPECT_EQ(networks[i].Network, c.FailingNetworks[i].Network);
      EXPECT_EQ(networks[i].Players, c.FailingNetworks[i].Players);
      EXPECT_EQ(networks[i].FailingPlayers, c.FailingNetworks[i].Failing);
    }
    ASSERT_EQ(found.HopNetworks.size(), c.HopNetworks.size());
    for (std::size_t i = 0; i < found.HopNetworks.size(); ++i) {
      EXPECT_EQ(found.HopNetworks[i].Network, c.HopNetworks[i].Network);
      EXPECT_EQ(found.HopNetworks[i].Players, c.HopNetworks[i].Players);
      EXPECT_EQ(found.HopNetworks[i].PlayersPassing, c.HopNetworks[i].Failing);
    }
    const EndHop* hop = hopNamed(found.Hops, "192.0.2.1");
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(hop->Network, c.EndHopNetwork);
    EXPECT_EQ(
        comparePeers(rows, "203.0.113.10", 27015, "198.51.3.9", now, 60 * 60'000, c.Owners.get()),
        c.AlphaPlayer);
    EXPECT_EQ(
        comparePeers(rows, "203.0.113.10", 27015, "198.18.5.7", now, 60 * 60'000, c.Owners.get()),
        c.UnknownPlayer);
  }
  // What the support search stores stays the prefix whatever the table says.
  EXPECT_EQ(networkOf("198.51.3.9"), "198.51.0.0/16");
  EXPECT_EQ(ownerNetworkOf("198.51.3.9", owners.get()), "AS64510 Alpha Net");
  EXPECT_EQ(ownerNetworkOf("198.18.5.7", owners.get()), "198.18.0.0/16");
  EXPECT_EQ(ownerNetworkOf("no address", owners.get()), "");
}

const char kAuthorization[] = "Basic c3VwcG9ydDpzM2NyZXQtUGE1NQ==";  // support:s3cret-Pa55
const std::string kTransitHop = "192.0.2.99";
const std::string kOldHop = "192.0.2.200";
const std::string kSmallHop = "198.51.100.50";
constexpr std::int64_t kNow = 1'773'480'000'000;
constexpr std::int64_t kMinute = 60'000;

checker::Report reportFrom(const std::string& player, const std::string& endHop, bool fails) {
  checker::ServerCheck check;
  check.Name = "Main";
  check.Host = "203.0.113.10";
  check.Port = 27015;
  if (fails) {
    check.ICMP = {false, 0, "таймаут"};
    check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
    check.ICMPTrace = {{1, "192.168.1.1", "", 1, false},
                       {2, "", "", 0, true},
                       {3, endHop, endHop == kTransitHop ? "core9.transit.example" : "", 9, false},
                       {4, "", "", 0, true}};
    check.TCPTrace = check.UDPTrace = check.ICMPTrace;
  } else {
    check.ICMP = {true, 20, ""};
    check.TCP = {true, 22, ""};
    check.UDP = {true, 21, ""};
    check.ICMPTrace = {{1, "192.168.1.1", "", 1, false}, {2, "203.0.113.10", "", 20, false}};
  }
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = player;
  report.Servers = {check};
  return report;
}

// The service's API on a SQLite file, with the test's clock.
class IncidentsThroughTheAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.CreateLimit = 0;
    settings.IncidentPlayers = 10;
    const std::string failed = service_.open(settings, CreateLimits{0, 0, 0}, "s3cret-Pa55");
    ASSERT_TRUE(failed.empty()) << failed;
    service_.Now = kNow;
  }

  void create(const checker::Report& report, std::int64_t at,
              const std::string& client = "198.51.100.1") {
    service_.Now = at;
    Request request{"POST", "/api/report", checker::writeReport(report), client, "", ""};
    const Response response = service_.handle(request);
    ASSERT_EQ(response.Status, 200) << response.Body;
  }

  Response get(const std::string& target, const std::string& authorization = kAuthorization) {
    service_.Now = kNow;
    return service_.handle(Request{"GET", target, "", "127.0.0.1", authorization, ""});
  }

  reportsvc::testing::ApiOnSQLite service_;
};

// 200 reports from 60 players over two hours. In the last hour 25 players'
// routes end at one transit hop, 4 at another; in the hour before, 30 at an
// old hop, which must not count.
TEST_F(IncidentsThroughTheAPI, TheHopOfManyPlayersComesFirstEverywhere) {
  int made = 0;
  // Each player from a network of its own; the passing ones are others.
  auto player = [](int n) { return "198.51." + std::to_string(n) + ".7"; };
  for (int i = 0; i < 30; ++i, ++made)
    create(reportFrom(player(i), kOldHop, true), kNow - 90 * kMinute + i * kMinute, player(i));
  for (int i = 0; i < 25; ++i, ++made)
    create(reportFrom(player(30 + i), kTransitHop, true), kNow - 50 * kMinute + i * kMinute,
           player(30 + i));
  for (int i = 0; i < 4; ++i, ++made)
    create(reportFrom(player(i), kSmallHop, true), kNow - 20 * kMinute + i * kMinute, player(i));
  for (int i = 0; made < 200; ++i, ++made)
    create(reportFrom(player(100 + i % 60), "", false),
           kNow - 119 * kMinute + (i * 7 % 119) * kMinute, player(100 + i % 60));

  const Response json = get("/support/api/incidents");
  ASSERT_EQ(json.Status, 200) << json.Body;
  EXPECT_EQ(json.ContentType, "application/json");
  const std::string top = "\"hops\":[{\"ip\":\"" + kTransitHop +
                          "\",\"host\":\"core9.transit.example\",\"players\":25,\"reports\":25,"
                          "\"likely_incident\":true,\"players_passing\":25,\"share\":1.0,";
  EXPECT_NE(json.Body.find(top), std::string::npos) << json.Body;
  EXPECT_NE(json.Body.find("\"ip\":\"" + kSmallHop + "\""), std::string::npos);
  EXPECT_EQ(json.Body.find(kOldHop), std::string::npos) << "outside the window";

  const Response page = get("/support/incidents");
  ASSERT_EQ(page.Status, 200) << page.Body;
  const std::size_t likely = page.Body.find("<h2>Вероятные инциденты</h2>");
  ASSERT_NE(likely, std::string::npos);
  const std::size_t firstRow = page.Body.find("<tr class=\"failed\">", likely);
  ASSERT_NE(firstRow, std::string::npos);
  const std::size_t firstRowEnd = page.Body.find("</tr>", firstRow);
  ASSERT_NE(firstRowEnd, std::string::npos);
  EXPECT_LT(page.Body.find(kTransitHop, firstRow), firstRowEnd);
  EXPECT_EQ(page.Body.find(kOldHop), std::string::npos);
  // The view a failing verdict adds, read from the same storage: every
  // player here came from 198.51.0.0/16.
  for (const auto& [address, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.30.7",
            "за последний час: не отвечает у 29 из 86 игроков вашей сети; других игроков не было"},
           {"192.0.2.1", "за последний час: не отвечает у 29 из 86 остальных игроков"}}) {
    auto compared =
        currentPeerComparison(*service_.Store, "203.0.113.10", 27015, address, kNow, 60 * kMinute);
    ASSERT_FALSE(compared.Err) << compared.Err.text();
    EXPECT_EQ(peerComparisonSentence(compared.Value, 60 * kMinute), sentence);
  }

  // Players over time: 5-minute bins in the JSON and a chart on the page;
  // the transit hop's 25 players came five to each of five bins.
  EXPECT_NE(json.Body.find("\"bin_ms\":300000"), std::string::npos);
  EXPECT_NE(json.Body.find("\"failing_players\":5,\"passing_players\":"), std::string::npos)
      << json.Body;
  EXPECT_NE(page.Body.find("<svg class=\"players\""), std::string::npos);
  EXPECT_NE(page.Body.find("не проходят 5, проходят "), std::string::npos);

  const Response metrics = get("/metrics");
  ASSERT_EQ(metrics.Status, 200) << metrics.Body;
  const std::string hopLine = "quorvel_incident_hop_players{hop=\"" + kTransitHop + "\"} 25\n";
  EXPECT_NE(metrics.Body.find(hopLine), std::string::npos) << metrics.Body;
  EXPECT_EQ(metrics.Body.find(kSmallHop), std::string::npos) << "below the player count";
  EXPECT_EQ(metrics.Body.find(kOldHop), std::string::npos);
  EXPECT_NE(metrics.Body.find("quorvel_reports_received_total 200\n"), std::string::npos);
  EXPECT_NE(
      metrics.Body.find(
          "quorvel_target_failures{host=\"203.0.113.10\",port=\"27015\",check=\"icmp\"} 29\n"),
      std::string::npos)
      << metrics.Body;
  // Every failing report's port checks were skipped: no TCP failure.
  EXPECT_NE(metrics.Body.find(
                "quorvel_target_failures{host=\"203.0.113.10\",port=\"27015\",check=\"tcp\"} 0\n"),
            std::string::npos)
      << metrics.Body;
  EXPECT_NE(
      metrics.Body.find("quorvel_incident_hop_players_passing{hop=\"" + kTransitHop + "\"} 25\n"),
      std::string::npos);
  EXPECT_NE(metrics.Body.find("quorvel_incident_hop_share{hop=\"" + kTransitHop + "\"} 1.0000\n"),
            std::string::npos);

  // The page in a browser: the hop's row is the first of the likely ones.
  const fs::path html = fs::path(service_.Dir.path()) / "incidents.html";
  std::ofstream(html) << page.Body;
  auto dom = reportsvc::testing::dumpDOM("file://" + html.string());
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::size_t shown = dom.Value.find("Вероятные инциденты");
  ASSERT_NE(shown, std::string::npos);
  const std::size_t hopShown = dom.Value.find(kTransitHop, shown);
  ASSERT_NE(hopShown, std::string::npos);
  const std::size_t body = dom.Value.find("<tbody>", shown);
  ASSERT_NE(body, std::string::npos);
  const std::size_t firstShownRowEnd = dom.Value.find("</tr>", body);
  ASSERT_NE(firstShownRowEnd, std::string::npos);
  EXPECT_GT(hopShown, body);
  EXPECT_LT(hopShown, firstShownRowEnd);
  EXPECT_NE(dom.Value.find("core9.transit.example"), std::string::npos);
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "incidents-page.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot =
      reportsvc::testing::screenshot("file://" + html.string(), png, {1200, 900});
  EXPECT_FALSE(shot) << shot.text();
}

// One client sends twelve reports, each naming another player_ip: one
// player, so no incident however many addresses it claims.
TEST_F(IncidentsThroughTheAPI, OneClientWithManyClaimedAddressesIsOnePlayer) {
  for (int i = 0; i < 12; ++i)
    create(reportFrom("203.0.113." + std::to_string(50 + i), kTransitHop, true),
           kNow - 30 * kMinute + i * kMinute, "198.51.100.1");
  // Another client behind the same /24: still the same player.
  create(reportFrom("203.0.113.99", kTransitHop, true), kNow - 5 * kMinute, "198.51.100.2");
  const Response json = get("/support/api/incidents");
  ASSERT_EQ(json.Status, 200) << json.Body;
  EXPECT_NE(json.Body.find("\"players\":1,\"reports\":1,\"likely_incident\":false"),
            std::string::npos)
      << json.Body;
  EXPECT_EQ(json.Body.find("\"likely_incident\":true"), std::string::npos) << json.Body;
  EXPECT_NE(json.Body.find("\"failing_players\":1"), std::string::npos) << json.Body;
}

TEST_F(IncidentsThroughTheAPI, BehindTheSupportPassword) {
  for (const char* target : {"/support/incidents", "/support/api/incidents", "/metrics"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target, "").Status, 401);
    EXPECT_EQ(get(target, "Basic eDp3cm9uZw==").Status, 401);
    EXPECT_EQ(get(target).Status, 200);
  }
}

}  // namespace
}  // namespace reportsvc
