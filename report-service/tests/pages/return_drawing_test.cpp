// The route back on the report page: drawn beside the player's route, hop
// by hop with owners, where it ends marked, the sentence that reads both
// directions; a failing target without one says it was not traced.
#include <gtest/gtest.h>

#include <map>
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
const IPOwner kPlayerISP{64496, "Player ISP"};
const IPOwner kTransitA{64510, "Transit A"};
const IPOwner kTransitB{64520, "Transit B"};
const IPOwner kHosting{64500, "Hosting"};

std::optional<IPOwner> ownerOf(const std::string& ip) {
  if (ip.rfind("203.0.113.", 0) == 0) return kPlayerISP;
  if (ip.rfind("198.51.100.6", 0) == 0) return kTransitB;
  if (ip.rfind("198.51.100.", 0) == 0) return kTransitA;
  if (ip.rfind("192.0.2.", 0) == 0) return kHosting;
  return std::nullopt;
}

ReturnFacts facts() {
  ReturnFacts f;
  f.OwnerOf = ownerOf;
  f.IsProvider = [](const std::string& ip) { return ip.rfind("192.0.2.", 0) == 0; };
  f.PlayerOwner = kPlayerISP;
  f.PlayerAddress = kPlayer;
  return f;
}

NetworkFacts network() {
  NetworkFacts n;
  n.ProviderBlocks = AddressBlocks::parse("192.0.2.0/24").Value;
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

ReturnRoute back(std::vector<HopInfo> hops, std::string ends) {
  return {std::move(hops), std::move(ends), ""};
}

ReturnView viewOf(const ServerCheck& check, std::optional<ReturnRoute> route) {
  ReturnView view;
  view.Facts = facts();
  view.Route = std::move(route);
  view.Path = readReturnPath(diagnoseTarget(check, network(), kPlayerISP), view.Route, view.Facts);
  return view;
}

TEST(ReturnDrawing, ServerFirstPlayerLastTheEndMarked) {
  struct Case {
    const char* Name;
    ReturnRoute Back;
    std::vector<std::string> Addresses;  // every row, the server's first
    std::vector<Segment> Bands;
    std::size_t MarkedRow;
    Mark Marked;
    std::size_t FirstCut;  // the first cut link (links.size(): none)
  };
  const std::vector<Case> cases = {
      {"breaks in transit",
       back({hop(1, "192.0.2.1"), hop(2, "198.51.100.66"), silent(3), silent(4)}, "silent"),
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "* * *", "* * *", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Silent, Segment::Player},
       2,
       Mark::Ends,
       2},
      {"reaches the player",
       back({hop(1, "192.0.2.1"), hop(2, "198.51.100.66"), silent(3), hop(4, kPlayer, 31)},
            "reached"),
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "* * *", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Silent, Segment::Player},
       4,
       Mark::Reached,
       4},
      {"not one hop answers",
       back({silent(1), silent(2)}, "silent"),
       {"192.0.2.21", "* * *", "* * *", kPlayer},
       {Segment::Target, Segment::Silent, Segment::Player},
       0,
       Mark::Ends,
       0},
      {"runs out of hops",
       back({hop(1, "192.0.2.1"), hop(2, "198.51.100.66"), hop(3, "198.51.100.67")}, "hop_limit"),
       {"192.0.2.21", "192.0.2.1", "198.51.100.66", "198.51.100.67", kPlayer},
       {Segment::Target, Segment::Provider, Segment::Transit, Segment::Player},
       3,
       Mark::HopLimit,
       3},
  };
  const ServerCheck check = toHosting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ReturnView view = viewOf(check, c.Back);
    const RouteDrawing drawing = drawReturnRoute(c.Back, view.Path, view.Facts, check);
    std::vector<std::string> addresses;
    for (const RouteDrawing::Node& node : drawing.Nodes) addresses.push_back(node.Address);
    EXPECT_EQ(addresses, c.Addresses);
    std::vector<Segment> bands;
    for (const RouteDrawing::Band& band : drawing.Bands) bands.push_back(band.Where);
    EXPECT_EQ(bands, c.Bands);
    // The player's row, when the route back does not reach it, says so.
    const Mark playerMark = c.Back.Ends == "reached" ? Mark::None : Mark::NotReached;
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
  const ReturnRoute route =
      back({hop(1, "192.0.2.1"), hop(2, "198.51.100.66"), hop(3, "203.0.113.1")}, "silent");
  const ReturnView view = viewOf(check, route);
  const RouteDrawing drawing = drawReturnRoute(route, view.Path, view.Facts, check);
  ASSERT_EQ(drawing.Nodes.size(), 5u);
  EXPECT_EQ(drawing.Nodes[1].Owner, "AS64500 Hosting");
  EXPECT_EQ(drawing.Nodes[2].Owner, "AS64520 Transit B");
  EXPECT_EQ(drawing.Nodes[3].Owner, "AS64496 Player ISP");
  EXPECT_EQ(drawing.Nodes[3].Where, Segment::PlayerISP);
  EXPECT_EQ(drawing.Nodes[4].Owner, "AS64496 Player ISP");
  EXPECT_TRUE(drawing.Nodes[4].Silent);
  EXPECT_EQ(drawing.Nodes[4].Marked, Mark::NotReached);
}

std::string reportPage(const Report& report, std::vector<ReturnView> returns) {
  ReportPageOptions options;
  options.Returns = std::move(returns);
  return renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report,
                          diagnoseReport(report, network()), options);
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
  const ReturnView view =
      viewOf(check, back({hop(1, "192.0.2.1"), hop(2, "198.51.100.66"), silent(3)}, "silent"));
  ASSERT_EQ(view.Path.Kind, ReturnPathKind::BreaksBack);
  const std::string html = reportPage(reportOf({check, fine, untraced}), {view});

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
  EXPECT_NE(traced.find("<p class=\"return-path\" data-return-kind=\"breaks_back\">" +
                        view.Path.Text + "</p>"),
            std::string::npos)
      << traced;
  EXPECT_NE(view.Path.Text.find("хоп 2, 198.51.100.66 (AS64520 Transit B)"), std::string::npos)
      << view.Path.Text;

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
  ReturnRoute route =
      back({hop(1, "192.0.2.1"), hop(2, "\"><img src=x onerror=alert(2)>")}, "silent");
  route.Hops[0].Host = "<svg onload=alert(3)>";
  ReturnView view = viewOf(check, route);
  view.Facts.OwnerOf = [](const std::string&) -> std::optional<IPOwner> {
    return IPOwner{64666, "</ol><iframe src=//x>"};
  };
  view.Path = readReturnPath(diagnoseTarget(check, network(), kPlayerISP), route, view.Facts);
  const std::string html = reportPage(reportOf({check}), {view});
  for (const char* raw : {"<script>alert", "<img", "<svg onload", "<iframe"})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  for (const char* escaped :
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;svg onload=alert(3)&gt;",
        "&lt;/ol&gt;&lt;iframe src=//x&gt;", "&quot;&gt;&lt;img"})
    EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
}

}  // namespace
}  // namespace reportsvc
