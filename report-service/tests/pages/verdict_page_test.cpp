// The verdicts on the report page: above the full tables, with their
// evidence, the report-level word first; and the route drawings: silent hops
// grey, segments named, the point where the route ends marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html_text.h"
#include "pages/pages.h"
#include "pages/route_drawing.h"
#include "route_fixtures.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::Report;
using checker::ServerCheck;
using testing::countOf;

HopInfo hop(std::int64_t ttl, std::string ip, std::string host = "", std::int64_t ms = 5) {
  return {ttl, std::move(ip), std::move(host), ms, false};
}
HopInfo silent(std::int64_t ttl) {
  return {ttl, "", "", 0, true};
}

ServerCheck unreachable(std::string name, std::string host, std::vector<HopInfo> route) {
  return testing::unreachableVia(std::move(name), std::move(host), std::move(route));
}

Report reportOf(std::vector<ServerCheck> checks) {
  Report report;
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.OS = "windows/amd64";
  report.Version = "2.0.13";
  report.PlayerIP = "198.51.100.200";
  report.Servers = std::move(checks);
  return report;
}

AddressBlocks provider() {
  return AddressBlocks::parse("203.0.113.0/24").Value;
}

std::string page(const Report& report) {
  return renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report,
                          diagnoseReport(report, provider()));
}

// Positions of texts that must appear in this order.
void expectInOrder(const std::string& html, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const std::string& text : texts) {
    const std::size_t at = html.find(text, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << text;
    from = at + text.size();
  }
}

TEST(VerdictPage, VerdictsWithEvidenceStandAboveTheTables) {
  const ServerCheck transit =
      unreachable("Alpha", "203.0.113.10",
                  {hop(1, "192.168.1.1", "router.lan"), silent(2),
                   hop(3, "198.51.100.1", "core.example", 9), silent(4), silent(5)});
  const ServerCheck hosting = unreachable(
      "Beta", "203.0.113.20", {hop(1, "192.168.1.1"), hop(2, "203.0.113.1", "border.example")});
  const Report report = reportOf({transit, hosting});
  const ReportDiagnosis diagnosis = diagnoseReport(report, provider());
  const std::string html = page(report);
  expectInOrder(html, {"<h2>Диагноз</h2>", "«Alpha»", diagnosis.Targets[0].Sentence,
                       "ICMP: таймаут", "TCP: пропущено (нет ICMP)",
                       "Последний ответивший узел: хоп 3, 198.51.100.1 (core.example), 9 мс",
                       "<ol class=\"route\"", "«Beta»", diagnosis.Targets[1].Sentence,
                       "<ol class=\"route\"", "<h2>Цели</h2>", "<h2>Маршруты</h2>"});
  EXPECT_TRUE(diagnosis.Summary.empty());
  EXPECT_EQ(countOf(html, "<p class=\"notice summary\">"), 0u);
}

TEST(VerdictPage, PlayerSideSaidBeforeThePerTargetLines) {
  const Report report =
      reportOf({unreachable("Alpha", "203.0.113.10", {hop(1, "192.168.1.1"), silent(2)}),
                unreachable("Beta", "203.0.113.20", {hop(1, "100.64.0.1"), silent(2)})});
  const ReportDiagnosis diagnosis = diagnoseReport(report, provider());
  ASSERT_FALSE(diagnosis.Summary.empty());
  expectInOrder(page(report), {"<h2>Диагноз</h2>", diagnosis.Summary, "«Alpha»", "«Beta»"});
}

// The drawing of one route: rows in order, silent hops grey, segments named,
// the end marked and everything past it drawn as cut.
TEST(RouteDrawing, RowsBandsLinksAndTheEndMark) {
  const ServerCheck check = unreachable(
      "Alpha", "203.0.113.10",
      {hop(1, "192.168.1.1"), hop(2, "100.64.0.1"), silent(3), hop(4, "198.51.100.1"),
       hop(5, "198.51.100.9", std::string(60, 'n') + ".example"), silent(6), silent(7)});
  const TargetVerdict verdict = diagnoseTarget(check, provider());
  const RouteDrawing drawing = drawRoute(verdict, check, "198.51.100.200");

  // The player, seven hops, the unreached target.
  ASSERT_EQ(drawing.Nodes.size(), 9u);
  EXPECT_EQ(drawing.Nodes.front().Address, "198.51.100.200");
  EXPECT_EQ(drawing.Nodes.back().Address, "203.0.113.10:27015");
  EXPECT_EQ(drawing.Nodes.back().Marked, RouteDrawing::Mark::NotReached);
  for (std::size_t r = 1; r + 1 < drawing.Nodes.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(drawing.Nodes[r].TTL, std::to_string(r));
    EXPECT_EQ(drawing.Nodes[r].Silent, check.ICMPTrace[r - 1].Lost);
    EXPECT_EQ(drawing.Nodes[r].Marked,
              r == 5 ? RouteDrawing::Mark::Ends : RouteDrawing::Mark::None);
    EXPECT_GT(drawing.Nodes[r].Y, drawing.Nodes[r - 1].Y);
  }
  // A long name is cut in the drawing only.
  EXPECT_EQ(drawing.Nodes[5].Name.rfind(std::string(kRouteNameLength - 1, 'n') + "…", 0), 0u);
  // Links past the last answering hop (row 5) are cut, the others not.
  ASSERT_EQ(drawing.Links.size(), 8u);
  for (std::size_t l = 0; l < drawing.Links.size(); ++l)
    EXPECT_EQ(drawing.Links[l].Cut, l >= 5) << l;
  // The shared address after the home router is the player's provider.
  // Silent hop 3 lies between it and transit, so it has a grey band of its
  // own; so do hops 6 and 7 past the end.
  std::vector<Segment> bands;
  for (const RouteDrawing::Band& band : drawing.Bands) bands.push_back(band.Where);
  EXPECT_EQ(bands, (std::vector<Segment>{Segment::Player, Segment::PlayerISP, Segment::Silent,
                                         Segment::Transit, Segment::Silent, Segment::Target}));
}

TEST(RouteDrawing, SilentHopBetweenHopsOfOneSegmentStaysInIt) {
  const ServerCheck check =
      unreachable("Alpha", "203.0.113.10",
                  {hop(1, "192.168.1.1"), hop(2, "198.51.100.1"), silent(3), silent(4),
                   hop(5, "198.51.100.7"), hop(6, "203.0.113.10")});
  const TargetVerdict verdict = diagnoseTarget(check, provider());
  const RouteDrawing drawing = drawRoute(verdict, check, "198.51.100.200");
  std::vector<Segment> bands;
  for (const RouteDrawing::Band& band : drawing.Bands) bands.push_back(band.Where);
  EXPECT_EQ(bands, (std::vector<Segment>{Segment::Player, Segment::Transit, Segment::Target}));
  // The route reaches the target: no extra target row, nothing cut.
  ASSERT_EQ(drawing.Nodes.size(), 7u);
  EXPECT_EQ(drawing.Nodes.back().Marked, RouteDrawing::Mark::EchoDropped);
  for (const RouteDrawing::Link& link : drawing.Links) EXPECT_FALSE(link.Cut);
  EXPECT_TRUE(drawing.Nodes[3].Silent);
}

TEST(RouteDrawing, OnThePageSilentHopsAreGreyAndSegmentsNamed) {
  const ServerCheck check = unreachable(
      "Alpha", "203.0.113.10",
      {hop(1, "192.168.1.1"), silent(2), hop(3, "203.0.113.1", "border.example"), silent(4)});
  const std::string html = page(reportOf({check}));
  const std::size_t list = html.find("<ol class=\"route\"");
  ASSERT_NE(list, std::string::npos);
  const std::string drawing = html.substr(list, html.find("</ol>", list) - list);
  for (const char* shown :
       {"сеть игрока", "сеть хостинга", "сервер", "не ответил", "✗ последний ответ: дальше тишина",
        "✗ не достигнут", "border.example", "203.0.113.10:27015", "198.51.100.200"}) {
    EXPECT_NE(drawing.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(countOf(drawing, "<li class=\"node seg-silent silent "), 2u);
  // The links into the two silent hops after the last answer are cut.
  EXPECT_EQ(countOf(drawing, " cut\">"), 2u);
  EXPECT_EQ(countOf(drawing, "<script"), 0u);
  EXPECT_EQ(countOf(drawing, "href"), 0u);
}

TEST(RouteDrawing, NoRouteNoDrawing) {
  const std::string html = page(reportOf({unreachable("Alpha", "203.0.113.10", {})}));
  EXPECT_EQ(countOf(html, "<ol class=\"route\""), 0u);
  EXPECT_NE(html.find("трассировка не запускалась или ничего не дала"), std::string::npos);
}

}  // namespace
}  // namespace reportsvc
