// Incidents across reports: the counting rules as a table, and a synthetic
// day of reports through the service's own API (SQLite in a temporary
// folder, a clock of the test's choosing) read back from the incidents page,
// its JSON and /metrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/incidents.h"
#include "headless_chromium.h"
#include "http/api.h"
#include "records.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;

TargetSummary row(std::string report, std::int64_t createdMs, std::string player, bool icmp,
                  bool tcp, bool udp, std::string endIP) {
  return {std::move(report), createdMs, "203.0.113.10", 27015, std::move(player), icmp, tcp, udp,
          std::move(endIP),  ""};
}

TEST(Incidents, CountingRules) {
  const std::int64_t now = 10'000'000;
  IncidentSettings settings;
  settings.WindowMs = 1'000'000;
  settings.MinPlayers = 3;
  struct Case {
    const char* Label;
    std::vector<TargetSummary> Rows;
    std::size_t LikelyHops;
    std::int64_t TopPlayers;
    bool FailingForMost;
  };
  const std::vector<Case> cases = {
      {"three players end at one hop",
       {row("a", now, "p1", false, false, false, "192.0.2.9"),
        row("b", now, "p2", false, false, false, "192.0.2.9"),
        row("c", now, "p3", false, false, false, "192.0.2.9")},
       1,
       3,
       false},
      {"one player three times is one player",
       {row("a", now, "p1", false, false, false, "192.0.2.9"),
        row("b", now, "p1", false, false, false, "192.0.2.9"),
        row("c", now, "p1", false, false, false, "192.0.2.9"),
        row("d", now, "p2", false, false, false, "192.0.2.9")},
       0,
       2,
       false},
      {"routes of passing reports do not count",
       {row("a", now, "p1", true, true, true, "192.0.2.9"),
        row("b", now, "p2", true, true, true, "192.0.2.9"),
        row("c", now, "p3", false, false, false, "192.0.2.9")},
       0,
       1,
       false},
      {"reports before the window do not count",
       {row("a", now - 1'000'001, "p1", false, false, false, "192.0.2.9"),
        row("b", now - 1'000'000, "p2", false, false, false, "192.0.2.9"),
        row("c", now, "p3", false, false, false, "192.0.2.9")},
       0,
       2,
       false},
      {"failing for most while the responder answers another",
       {row("a", now, "p1", true, false, false, "203.0.113.10"),
        row("b", now, "p2", true, false, false, "203.0.113.10"),
        row("c", now, "p3", true, true, true, "203.0.113.10")},
       0,
       2,
       true},
      {"failing for everyone: nobody else is answered",
       {row("a", now, "p1", true, false, false, ""), row("b", now, "p2", true, false, false, "")},
       0,
       0,
       false},
      {"failing for half is not most",
       {row("a", now, "p1", true, false, false, ""), row("b", now, "p2", true, true, true, "")},
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const Incidents found = findIncidents(c.Rows, now, settings);
    std::size_t likely = 0;
    for (const EndHop& hop : found.Hops) likely += hop.Likely;
    EXPECT_EQ(likely, c.LikelyHops);
    EXPECT_EQ(found.Hops.empty() ? 0 : found.Hops.front().Players, c.TopPlayers);
    ASSERT_EQ(found.Targets.size(), 1u);
    EXPECT_EQ(found.Targets[0].FailingForMost, c.FailingForMost);
  }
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
    ASSERT_FALSE(dir_.path().empty());
    const fs::path servers = fs::path(dir_.path()) / "servers.json";
    std::ofstream(servers) << R"([{"name":"Main","host":"203.0.113.10","ports":[27015]}])";
    settings_.DataDir = dir_.path();
    settings_.PublicURL = "http://reports.example.test";
    settings_.CreateLimit = 0;
    settings_.IncidentPlayers = 10;
    auto storage = openSQLiteStorage(dir_.path() + "/reports.db");
    ASSERT_FALSE(storage.Err) << storage.Err.text();
    storage_ = std::move(storage.Value);
    servers_ = std::make_unique<ServerListFile>(servers.string(), [](const std::string&) {});
    servers_->reload(true);
    limiter_ = std::make_unique<CreateLimiter>(CreateLimits{0, 0, 0});
    api_ = std::make_unique<Api>(
        settings_, *storage_, *servers_, *limiter_, std::string("s3cret-Pa55"),
        [this] { return now_; }, [](const std::string&) {});
  }

  void create(const checker::Report& report, std::int64_t at) {
    now_ = at;
    Request request{"POST", "/api/report", checker::writeReport(report), "198.51.100.1", ""};
    const Response response = api_->handle(request);
    ASSERT_EQ(response.Status, 200) << response.Body;
  }

  Response get(const std::string& target, const std::string& authorization = kAuthorization) {
    now_ = kNow;
    return api_->handle(Request{"GET", target, "", "127.0.0.1", authorization});
  }

  reportsvc::testing::TempDir dir_;
  Settings settings_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<ServerListFile> servers_;
  std::unique_ptr<CreateLimiter> limiter_;
  std::unique_ptr<Api> api_;
  std::int64_t now_ = kNow;
};

// 200 reports from 60 players over two hours. In the last hour 25 players'
// routes end at one transit hop, 4 at another; in the hour before, 30 at an
// old hop, which must not count.
TEST_F(IncidentsThroughTheAPI, TheHopOfManyPlayersComesFirstEverywhere) {
  int made = 0;
  auto player = [](int n) { return "198.51.100." + std::to_string(100 + n % 60); };
  for (int i = 0; i < 30; ++i, ++made)
    create(reportFrom(player(i), kOldHop, true), kNow - 90 * kMinute + i * kMinute);
  for (int i = 0; i < 25; ++i, ++made)
    create(reportFrom(player(30 + i), kTransitHop, true), kNow - 50 * kMinute + i * kMinute);
  for (int i = 0; i < 4; ++i, ++made)
    create(reportFrom(player(i), kSmallHop, true), kNow - 20 * kMinute + i * kMinute);
  for (int i = 0; made < 200; ++i, ++made)
    create(reportFrom(player(i), "", false), kNow - 119 * kMinute + (i * 7 % 119) * kMinute);

  const Response json = get("/support/api/incidents");
  ASSERT_EQ(json.Status, 200) << json.Body;
  EXPECT_EQ(json.ContentType, "application/json");
  const std::string top = "\"hops\":[{\"ip\":\"" + kTransitHop +
                          "\",\"host\":\"core9.transit.example\",\"players\":25,\"reports\":25,"
                          "\"likely_incident\":true}";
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

  // The page in a browser: the hop's row is the first of the likely ones.
  const fs::path html = fs::path(dir_.path()) / "incidents.html";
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
