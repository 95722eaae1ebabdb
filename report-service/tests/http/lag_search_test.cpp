// The support list's lag filter through the running service, on SQLite and
// on PostgreSQL: reports sent as the checker sends them, with the quality
// streams of quality_patterns.h, found by ?lag=1 on the page, in the JSON and
// in the CSV export; with a target, only that target's verdict counts; an
// update that changes a verdict moves the report in or out of the list.
// Each listed report names its lagging targets.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "formats/records.h"
#include "postgres_server.h"
#include "quality_patterns.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

const std::string kPassword = "s3cret-Pa55-long";
const std::string kAuthorization = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";

checker::Report reportOf(std::vector<checker::ServerCheck> checks) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-12-17T18:00:00+03:00";
  report.PlayerIP = kPatternPlayerIP;
  report.Servers = std::move(checks);
  return report;
}

const QualityPattern& pattern(const std::vector<QualityPattern>& patterns,
                              const std::string& kind) {
  const auto found = std::find_if(patterns.begin(), patterns.end(),
                                  [&](const QualityPattern& p) { return p.Kind == kind; });
  EXPECT_NE(found, patterns.end()) << kind;
  return *found;
}

// The IDs of ids in the order text names them; the others left out.
std::vector<std::string> listedInOrder(const std::string& text,
                                       const std::vector<std::string>& ids) {
  std::vector<std::pair<std::size_t, std::string>> at;
  for (const std::string& id : ids)
    if (auto where = text.find(id); where != std::string::npos) at.push_back({where, id});
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (const auto& [where, id] : at) out.push_back(id);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class LagSearch : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::vector<std::string> args = {"--support-password-file", folder_.root.path() + "/password",
                                     "--create-limit",          "0",
                                     "--create-budget",         "0"};
    writeFile(folder_.root.path() + "/password", kPassword + "\n");
    if (GetParam() == "PostgreSQL") {
      postgres_ = std::make_unique<PostgresServer>();
      ASSERT_FALSE(postgres_->startError()) << postgres_->startError().text() << postgres_->log();
      auto url = postgres_->createDatabase();
      ASSERT_FALSE(url.Err) << url.Err.text();
      args.insert(args.end(), {"--database", url.Value});
    }
    service_ = std::make_unique<ServiceProcess>(folder_.data, args);
    ASSERT_TRUE(service_->started()) << service_->log();
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  checker::ReportReceipt create(const checker::Report& report) {
    const HTTPAnswer created =
        httpRequest(service_->port(), "POST", "/api/report", checker::writeReport(report));
    EXPECT_EQ(created.Status, 200) << created.Body;
    auto receipt = checker::readReportReceipt(created.Body);
    EXPECT_FALSE(receipt.Err) << created.Body;
    all_.push_back(receipt.Value.ID);
    return receipt.Value;
  }
  void update(const checker::ReportReceipt& receipt, const checker::Report& report) {
    const HTTPAnswer updated = httpRequest(service_->port(), "PUT", "/api/report/" + receipt.Key,
                                           checker::writeReport(report));
    EXPECT_EQ(updated.Status, 200) << updated.Body;
  }

  HTTPAnswer get(const std::string& target) {
    return httpRequest(service_->port(), "GET", target, "", {kAuthorization});
  }
  // The reports the JSON lists for query; the page and the CSV export must
  // list the same, in the same order.
  std::vector<std::string> found(const std::string& query) {
    const HTTPAnswer json = get("/support/api/reports?" + query);
    EXPECT_EQ(json.Status, 200) << json.Body << service_->log();
    EXPECT_NE(json.Body.find("\"more\":false"), std::string::npos) << json.Body;
    const std::vector<std::string> listed = listedInOrder(json.Body, all_);
    const HTTPAnswer page = get("/support?" + query);
    EXPECT_EQ(page.Status, 200) << page.Body;
    EXPECT_EQ(listedInOrder(page.Body, all_), listed) << "page of " << query;
    const HTTPAnswer csv = get("/support/export/reports.csv?" + query);
    EXPECT_EQ(csv.Status, 200) << csv.Body;
    EXPECT_EQ(listedInOrder(csv.Body, all_), listed) << "CSV of " << query;
    return listed;
  }

  DataFolder folder_;
  std::unique_ptr<PostgresServer> postgres_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<std::string> all_;  // every report made, by ID
};

TEST_P(LagSearch, FindsTheReportsWhoseGameLags) {
  const std::vector<QualityPattern> patterns = qualityPatterns();
  // One report per pattern: clean, loss up, loss down, a middle hop only,
  // 1 of 50, jitter, not measured; and lost both ways.
  std::vector<std::string> byKind;
  for (const QualityPattern& p : patterns) byKind.push_back(create(reportOf({p.Check})).ID);
  const std::string lossUp = byKind[1], lossDown = byKind[2], jitter = byKind[5];
  const std::string lossBoth =
      create(reportOf({measuredTarget("Quality loss both", 28010, qualityStream(500, 15, 15),
                                      qualityHops({}))}))
          .ID;
  // A clean target and a jittery one in the same report.
  const std::string mixed =
      create(reportOf({pattern(patterns, "good").Check, pattern(patterns, "delay").Check})).ID;
  // A lossy stream on a target whose TCP check failed: lag and failing.
  checker::ServerCheck failingTCP = pattern(patterns, "loss_up").Check;
  failingTCP.TCP = {false, 0, "нет соединения"};
  const std::string lagAndFailing = create(reportOf({failingTCP})).ID;
  // Updates: a clean report turns lossy, a lossy one turns clean.
  checker::ServerCheck clean = pattern(patterns, "good").Check;
  clean.Port = 28020;
  checker::ServerCheck lossy = pattern(patterns, "loss_down").Check;
  lossy.Port = 28020;
  const checker::ReportReceipt turnsLossy = create(reportOf({clean}));
  const checker::ReportReceipt turnsClean = create(reportOf({lossy}));
  ASSERT_EQ(sorted(found("lag=1")),
            sorted({lossUp, lossDown, jitter, lossBoth, mixed, lagAndFailing, turnsClean.ID}));
  update(turnsLossy, reportOf({lossy}));
  update(turnsClean, reportOf({clean}));

  const std::vector<std::string> lagging = {lossUp, lossDown,      jitter,       lossBoth,
                                            mixed,  lagAndFailing, turnsLossy.ID};
  struct Case {
    std::string Query;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"lag=1", lagging},
      {"lag=on", lagging},
      {"lag=0", all_},  // not a filter
      {"lag=1&failing=1", {lagAndFailing}},
      {"failing=1", {lagAndFailing}},
      // Only the searched target's verdict: the mixed report's clean one is
      // not lag, its jittery one is.
      {"lag=1&target=203.0.113.10:28001", {}},
      {"lag=1&target=203.0.113.10:28006", {jitter, mixed}},
      {"lag=1&target=203.0.113.10:28020", {turnsLossy.ID}},
      {"lag=1&target=203.0.113.10", lagging},
      {"lag=1&target=203.0.113.99", {}},
      {"lag=1&network=198.51.0.0%2F16", {}},  // every report came from loopback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(sorted(found(c.Query)), sorted(c.Expected));
  }

  // Each row names the targets that lag, and only those.
  const HTTPAnswer json = get("/support/api/reports");
  rapidjson::Document listed;
  listed.Parse(json.Body.data(), json.Body.size());
  ASSERT_TRUE(listed.IsObject()) << json.Body;
  auto named = [&](const std::string& id, const char* key) {
    std::vector<std::string> out;
    for (const auto& row : listed["reports"].GetArray())
      if (row["id"].GetString() == id)
        for (const auto& target : row[key].GetArray()) out.push_back(target.GetString());
    return out;
  };
  const std::string jittery = "«Quality jitter» 203.0.113.10:28006";
  const std::string lossyUp = "«Quality loss up» 203.0.113.10:28002";
  EXPECT_EQ(named(mixed, "lagging_targets"), std::vector<std::string>{jittery});
  EXPECT_EQ(named(mixed, "failing_targets"), std::vector<std::string>{});
  EXPECT_EQ(named(lagAndFailing, "lagging_targets"), std::vector<std::string>{lossyUp});
  EXPECT_EQ(named(lagAndFailing, "failing_targets"), std::vector<std::string>{lossyUp});
  EXPECT_EQ(named(turnsClean.ID, "lagging_targets"), std::vector<std::string>{});
  EXPECT_EQ(named(byKind[3], "lagging_targets"), std::vector<std::string>{});  // ICMP limit
  EXPECT_EQ(named(byKind[4], "lagging_targets"), std::vector<std::string>{});  // 1 of 50
  const HTTPAnswer mixedRow = get("/support?lag=1&target=203.0.113.10:28006");
  EXPECT_NE(mixedRow.Body.find("<td><span class=\"lag\">лаги: <span class=\"name\">" + jittery +
                               "</span> </span></td></tr>"),
            std::string::npos)
      << mixedRow.Body;
  const HTTPAnswer mixedCSV = get("/support/export/reports.csv?target=203.0.113.10:28001");
  EXPECT_NE(mixedCSV.Body.find("/r/"), std::string::npos);
  EXPECT_NE(mixedCSV.Body.find(",url,lagging_targets\r\n"), std::string::npos) << mixedCSV.Body;
  EXPECT_NE(mixedCSV.Body.find("," + jittery + "\r\n"), std::string::npos) << mixedCSV.Body;

  // The page keeps the box ticked, and its downloads keep the filter.
  const HTTPAnswer page = get("/support?lag=1");
  EXPECT_NE(page.Body.find("name=\"lag\" value=\"1\" checked"), std::string::npos) << page.Body;
  EXPECT_NE(page.Body.find("href=\"/support/export/reports.csv?lag=1\""), std::string::npos);
  EXPECT_EQ(get("/support").Body.find("name=\"lag\" value=\"1\" checked"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Storages, LagSearch, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace reportsvc::testing
