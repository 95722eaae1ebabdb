// The route back on the report page: drawn beside the player's route, hop
// by hop with owners, where it ends marked, the sentence that reads both
// directions; a failing target without one says it was not traced.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "html_text.h"
#include "pages/pages.h"
#include "pages/return_drawing.h"
#include "route_fixtures.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::Report;
using checker::ServerCheck;
using testing::countOf;
using Mark = RouteDrawing::Mark;

const std::string kPlayer = "203.0.113.10";

NetworkFacts network(const std::string& transitBName = "Transit B") {
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "ip_range_start,ip_range_end,autonomous_system_number,autonomous_system_organization\n"
      "203.0.113.0,203.0.113.255,64496,Player ISP\n"
      "198.51.100.0,198.51.100.63,64510,Transit A\n"
      "198.51.100.64,198.51.100.127,64520,\"" +
      transitBName +
      "\"\n"
      "192.0.2.0,192.0.2.255,64500,Hosting\n");
  owners->build();
  NetworkFacts n;
  n.ProviderBlocks = AddressBlocks::parse("192.0.2.0/24").Value;
  n.Owners = owners;
  return n;
}

HopInfo hop(std::int64_t ttl, std::string ip, std::int64_t ms = 5) {
  return {ttl, std::move(ip), "", ms, false};
}
HopInfo silent(std::int64_t ttl) {
  return {ttl, "", "", 0, true};
}

// The player's route to the game server reaches the hosting's router and
// stops there: its replies are lost on the way back.
ServerCheck toHosting() {
  return testing::unreachableVia(
      "Gamma", "192.0.2.21",
      {hop(1, "203.0.113.1"), hop(2, "198.51.100.1"), hop(3, "192.0.2.1"), silent(4)});
}

Report reportOf(std::vector<ServerCheck> checks) {
  Report report;
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.OS = "windows/amd64";
  report.Version = "2.0.13";
  report.PlayerIP = kPlayer;
  report.Servers = std::move(checks);
  return report;
}

// The responder's answer for a trace through these hops, TTL 1 first ("*":
// no probe answered; two probes a hop).
std::string answerOf(const std::vector<std::string>& ips, const std::string& ends) {
  std::string json = "{\"target\":\"" + kPlayer + "\",\"hops\":[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) json += ",";
    json += "{\"ttl\":" + std::to_string(i + 1) + ",\"ip\":";
    json += ips[i] == "*" ? "null,\"ms\":[null,null],\"lost\":2"
                          : "\"" + ips[i] + "\",\"ms\":[" + std::to_string(5 + 10 * i) +
                                ".25,null],\"lost\":1";
    json += "}";
  }
  return json + "],\"ends\":\"" + ends + "\",\"error\":\"\"}";
}

// What the page is given for each target of report, as the service reads
// the stored routes back.
std::vector<TargetReturn> returnsOf(const Report& report,
                                    const std::vector<StoredReturnRoute>& stored,
                                    const NetworkFacts& facts = network()) {
  return returnPathsOf(report, diagnoseReport(report, facts), stored, facts);
}

StoredReturnRoute storedFor(const ServerCheck& check, std::string answer) {
  return {"ABCD2345", check.Host, check.Port, kPlayer, 1773480420000, std::move(answer), ""};
}

TEST(ReturnDrawing, ServerFirstPlayerLastTheEndMarked) {
  struct Case {
    const char* Name;
    std::string Ends;
    std::vector<std::string> Hops;       // the trace's, "*" for a silent one
    std::vector<std::string> Addresses;  // every row, the server's first
    std::vector<Segment> Bands;
    std::size_t MarkedRow;
    Mark Marked;
    std::size_t FirstCut;  // the first cut link (links.size(): none)
  };
  const std::vector<Case> cases = {
      {"breaks in transit",
       "silent",
       {"192.0.2.1", "198.51.100.66", "*", "*"},
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "* * *", "* * *", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Silent, Segment::Player},
       2,
       Mark::Ends,
       2},
      {"reaches the player",
       "reached",
       {"192.0.2.1", "198.51.100.66", "*", kPlayer},
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "* * *", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Silent, Segment::Player},
       4,
       Mark::Reached,
       4},
      {"not one hop answers",
       "silent",
       {"*", "*"},
       {"192.0.2.21", "* * *", "* * *", kPlayer},
       {Segment::Target, Segment::Silent, Segment::Player},
       0,
       Mark::Ends,
       0},
      {"runs out of hops",
       "hop_limit",
       {"192.0.2.1", "198.51.100.66", "198.51.100.67"},
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "198.51.100.67", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Player},
       3,
       Mark::HopLimit,
       3},
  };
  const ServerCheck check = toHosting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TargetReturn> returns =
        returnsOf(reportOf({check}), {storedFor(check, answerOf(c.Hops, c.Ends))});
    ASSERT_EQ(returns.size(), 1u);
    ASSERT_TRUE(returns[0].Route);
    const RouteDrawing drawing =
        drawReturnRoute(*returns[0].Route, returns[0].Path, check, std::nullopt);
    std::vector<std::string> addresses;
    for (const RouteDrawing::Node& node : drawing.Nodes) addresses.push_back(node.Address);
    EXPECT_EQ(addresses, c.Addresses);
    std::vector<Segment> bands;
    for (const RouteDrawing::Band& band : drawing.Bands) bands.push_back(band.Where);
    EXPECT_EQ(bands, c.Bands);
    // The player's row, when the route back does not reach it, says so.
    const Mark playerMark = c.Ends == "reached" ? Mark::None : Mark::NotReached;
    for (std::size_t r = 0; r < drawing.Nodes.size(); ++r)
      EXPECT_EQ(drawing.Nodes[r].Marked, r == c.MarkedRow                ? c.Marked
                                         : r + 1 == drawing.Nodes.size() ? playerMark
                                                                         : Mark::None)
          << r;
    ASSERT_EQ(drawing.Links.size(), drawing.Nodes.size() - 1);
    for (std::size_t l = 0; l < drawing.Links.size(); ++l)
      EXPECT_EQ(drawing.Links[l].Cut, l >= c.FirstCut) << l;
    EXPECT_EQ(drawing.Nodes.front().Name, "Gamma");
    EXPECT_EQ(drawing.Nodes.back().Name, "игрок");
  }
}

TEST(ReturnDrawing, HopsNamedByTheirOwners) {
  const ServerCheck check = toHosting();
  const std::vector<TargetReturn> returns = returnsOf(
      reportOf({check}),
      {storedFor(check, answerOf({"192.0.2.1", "198.51.100.66", "203.0.113.1"}, "silent"))});
  const IPOwner player{64496, "Player ISP"};
  const RouteDrawing drawing = drawReturnRoute(*returns[0].Route, returns[0].Path, check, player);
  ASSERT_EQ(drawing.Nodes.size(), 5u);
  EXPECT_EQ(drawing.Nodes[1].Owner, "AS64500 Hosting");
  EXPECT_EQ(drawing.Nodes[1].Time, "5 мс");
  EXPECT_EQ(drawing.Nodes[2].Owner, "AS64520 Transit B");
  EXPECT_EQ(drawing.Nodes[3].Owner, "AS64496 Player ISP");
  EXPECT_EQ(drawing.Nodes[3].Where, Segment::PlayerISP);
  EXPECT_EQ(drawing.Nodes[4].Owner, "AS64496 Player ISP");
  EXPECT_TRUE(drawing.Nodes[4].Silent);
  EXPECT_EQ(drawing.Nodes[4].Marked, Mark::NotReached);
}

std::string reportPage(const Report& report, std::vector<TargetReturn> returns,
                       const NetworkFacts& facts = network()) {
  ReportPageOptions options;
  options.Returns = std::move(returns);
  return renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report,
                          diagnoseReport(report, facts), options);
}

std::string sectionOf(const std::string& html, const std::string& name) {
  const std::size_t at = html.find("«" + name + "»");
  EXPECT_NE(at, std::string::npos) << name;
  return html.substr(at, html.find("</section>", at) - at);
}

TEST(ReturnDrawing, OnThePageBesideTheRouteThereWithItsSentence) {
  ServerCheck fine = testing::unreachableVia("Delta", "192.0.2.22", {hop(1, "203.0.113.1")});
  fine.ICMP = fine.TCP = fine.UDP = {true, 20, ""};
  fine.ICMPTrace = fine.TCPTrace = fine.UDPTrace = {};
  const ServerCheck untraced =
      testing::unreachableVia("Epsilon", "192.0.2.23", {hop(1, "203.0.113.1"), silent(2)});
  const ServerCheck check = toHosting();
  const Report report = reportOf({check, fine, untraced});
  const std::vector<TargetReturn> returns = returnsOf(
      report, {storedFor(check, answerOf({"192.0.2.1", "198.51.100.66", "*"}, "silent"))});
  ASSERT_EQ(returns.size(), 3u);
  ASSERT_EQ(returns[0].Path.Kind, ReturnPathKind::BreaksBack);
  const ReturnPath& path = returns[0].Path;
  const std::string html = reportPage(report, returns);

  const std::string traced = sectionOf(html, "Gamma");
  EXPECT_EQ(countOf(traced, "<div class=\"directions\">"), 1u);
  EXPECT_EQ(countOf(traced, "<ol class=\"route\""), 2u) << "the route there and the route back";
  const std::size_t there = traced.find("Туда: от игрока к серверу");
  const std::size_t backHeading = traced.find("Обратно: от сервера к игроку");
  ASSERT_NE(there, std::string::npos);
  ASSERT_NE(backHeading, std::string::npos);
  EXPECT_LT(there, backHeading);
  const std::string backList =
      traced.substr(backHeading, traced.find("</ol>", backHeading) - backHeading);
  for (const char* shown :
       {"198.51.100.66", "AS64520 Transit B", "✗ последний ответ: дальше тишина", "✗ не достигнут",
        "сеть хостинга", "транзит"})
    EXPECT_NE(backList.find(shown), std::string::npos) << shown;
  EXPECT_NE(traced.find("<p class=\"return-path\" data-return-kind=\"breaks_back\">" + path.Text +
                        "</p>"),
            std::string::npos)
      << traced;
  EXPECT_NE(path.Text.find("хоп 2, 198.51.100.66 (AS64520 Transit B)"), std::string::npos)
      << path.Text;

  // A reachable target says nothing of a route back; a failing one without
  // a trace says it was not traced, and draws its own route alone.
  const std::string passing = sectionOf(html, "Delta");
  EXPECT_EQ(passing.find("return-path"), std::string::npos);
  const std::string notTraced = sectionOf(html, "Epsilon");
  EXPECT_NE(notTraced.find("<p class=\"return-path\" data-return-kind=\"not_traced\">Обратный "
                           "маршрут не трассировался.</p>"),
            std::string::npos)
      << notTraced;
  EXPECT_EQ(countOf(notTraced, "<ol class=\"route\""), 1u);
  EXPECT_EQ(countOf(notTraced, "directions"), 0u);
}

// Every text of the route back that came from outside (the responder's
// answer, the owner tables, the report) goes through the page's escaping.
TEST(ReturnDrawing, HostileTextsRenderInert) {
  ServerCheck check = toHosting();
  check.Name = "<script>alert(1)</script>";
  const NetworkFacts facts = network("</ol><iframe src=//x>");
  const Report report = reportOf({check});
  // The answer's own texts cannot reach the page: an address that is not
  // one reads as a silent hop.
  const std::vector<TargetReturn> returns = returnsOf(
      report,
      {storedFor(check,
                 answerOf({"192.0.2.1", "198.51.100.66", "\\\"><img src=x onerror=alert(2)>"},
                          "<svg onload=alert(3)>"))},
      facts);
  ASSERT_TRUE(returns[0].Route);
  const std::string html = reportPage(report, returns, facts);
  ASSERT_NE(html.find("Обратно: от сервера к игроку"), std::string::npos);
  for (const char* raw : {"<script>alert", "<img", "<svg onload", "<iframe"})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  for (const char* escaped :
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;/ol&gt;&lt;iframe src=//x&gt;"})
    EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
}

}  // namespace
}  // namespace reportsvc
