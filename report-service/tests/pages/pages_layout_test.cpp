// Every page as staff read it on a phone (390 px) and on a desk (1280 px):
// in headless Chromium nothing runs past the screen's edge and no word of a
// target's or hop's name, nor a hop's address, is broken over two lines.
// The screenshots stay in the build folder to be looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "diagnosis/return_routes.h"
#include "formats/records.h"
#include "headless_chromium.h"
#include "html_text.h"
#include "pages/pages.h"
#include "quality_patterns.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;
using testing::HTTPAnswer;
using testing::httpRequest;

const std::string kPassword = "layout-test-password";
const std::string kSignIn = "Authorization: Basic c3VwcG9ydDpsYXlvdXQtdGVzdC1wYXNzd29yZA==";

// The names staff read; each must stay whole on one line.
const std::vector<std::string> kTargetNames = {"Frankfurt-1", "Moscow-2"};
const std::vector<std::string> kHopNames = {"ae-12.r02.frnkge13.de.bb.gin.ntt.net",
                                            "core7.transit.example", "border.hosting.example"};
const std::vector<std::string> kAddresses = {"198.51.100.1", "192.0.2.77", "203.0.113.10"};

checker::Report layoutReport(const std::string& player) {
  checker::ServerCheck lost;
  lost.Name = "Frankfurt-1";
  lost.Host = "203.0.113.10";
  lost.Port = 27015;
  lost.ICMP = {false, 0, "таймаут"};
  lost.TCP = lost.UDP = {false, 0, "пропущено (нет ICMP)"};
  lost.ICMPTrace = {{1, "192.168.1.1", "router.lan", 1, false},
                    {2, "100.64.0.1", "", 6, false},
                    {3, "198.51.100.1", "ae-12.r02.frnkge13.de.bb.gin.ntt.net", 9, false},
                    {4, "192.0.2.77", "core7.transit.example", 14, false},
                    {5, "", "", 0, true},
                    {6, "", "", 0, true}};
  lost.TCPTrace = lost.UDPTrace = lost.ICMPTrace;
  checker::ServerCheck fine;
  fine.Name = "Moscow-2";
  fine.Host = "203.0.113.20";
  fine.Port = 27016;
  fine.ICMP = {true, 31, ""};
  fine.TCP = {true, 33, ""};
  fine.UDP = {true, 32, ""};
  fine.ICMPTrace = {{1, "192.168.1.1", "router.lan", 1, false},
                    {2, "198.51.100.1", "ae-12.r02.frnkge13.de.bb.gin.ntt.net", 9, false},
                    {3, "203.0.113.1", "border.hosting.example", 28, false},
                    {4, "203.0.113.20", "", 31, false}};
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = player;
  report.Servers = {lost, fine};
  return report;
}

class PagesLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = dir_.path() + "/data";
    fs::create_directories(data);
    testing::writeFile(data + "/servers.json",
                       R"([{"name":"Frankfurt-1","host":"203.0.113.10","ports":[27015]},)"
                       R"({"name":"Moscow-2","host":"203.0.113.20","ports":[27016]}])");
    const std::string password = dir_.path() + "/password";
    testing::writeFile(password, kPassword + "\n");
    const std::string owners = dir_.path() + "/asn-ipv4.csv";
    testing::writeFile(owners,
                       "198.51.0.0,198.51.255.255,2914,\"NTT America, Inc.\"\n"
                       "192.0.2.0,192.0.2.255,64999,Example Transit Networks International\n"
                       "203.0.113.0,203.0.113.255,64500,Example Hosting Ltd\n");
    service_ = std::make_unique<testing::ServiceProcess>(
        data, std::vector<std::string>{"--support-password-file", password, "--create-limit", "0",
                                       "--trusted-proxies", "127.0.0.1", "--ip-owners", owners,
                                       "--provider-prefixes", "203.0.113.0/24"});
    ASSERT_TRUE(service_->started()) << service_->log();
    ASSERT_TRUE(service_->waitForLog("address owners loaded")) << service_->log();
    // Six players of six networks lose the route at the same hop: a likely
    // incident on the incidents page.
    for (int i = 1; i <= 6; ++i) {
      const std::string client = "198.51." + std::to_string(i) + ".7";
      HTTPAnswer created =
          httpRequest(service_->port(), "POST", "/api/report",
                      checker::writeReport(layoutReport(client)), {"X-Forwarded-For: " + client});
      ASSERT_EQ(created.Status, 200) << created.Body;
      url_ = checker::readReportReceipt(created.Body).Value.URL;
    }
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  std::string get(const std::string& path, bool signedIn) {
    HTTPAnswer answer =
        httpRequest(service_->port(), "GET", path, "",
                    signedIn ? std::vector<std::string>{kSignIn} : std::vector<std::string>{});
    return answer.Body;
  }

  // The page at both widths; the words must each be found on it.
  void expectReadable(const std::string& name, const std::string& html,
                      const std::vector<std::string>& words) {
    ASSERT_FALSE(html.empty()) << name;
    for (int width : {390, 1280}) {
      SCOPED_TRACE(name + " at " + std::to_string(width) + " px");
      const fs::path png =
          fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / (name + "-" + std::to_string(width) + ".png");
      fs::create_directories(png.parent_path());
      auto layout = testing::checkLayout(html, width, words, png);
      ASSERT_FALSE(layout.Err) << layout.Err.text();
      EXPECT_EQ(layout.Value.Width, width);
      std::string problems;
      for (const std::string& problem : layout.Value.Problems) problems += "\n  " + problem;
      EXPECT_TRUE(layout.Value.Problems.empty()) << problems;
    }
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ServiceProcess> service_;
  std::string url_;  // the last report's public link
};

std::vector<std::string> joined(std::vector<std::vector<std::string>> lists) {
  std::vector<std::string> all;
  for (auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

TEST_F(PagesLayout, ReportPage) {
  const std::string path = url_.substr(url_.find("/r/"));
  expectReadable("layout-report", get(path, false),
                 joined({kTargetNames, kHopNames, kAddresses, {"NTT America, Inc."}}));
}

// Support opening a report sees the player network's day beside it: a row
// per target, a cell per report, each opening its report; the public page
// never shows other reports.
TEST_F(PagesLayout, SupportReportViewWithTheNetworksDay) {
  const std::string path = url_.substr(url_.find("/r/"));
  EXPECT_EQ(get(path, false).find("Сеть игрока за сутки"), std::string::npos);
  const std::string id = get("/support/export/reports.csv?address=198.51.6.7", true);
  const std::size_t line = id.find("\r\n") + 2;
  const std::string reportID = id.substr(line, id.find(',', line) - line);
  const std::string page = get("/support?id=" + reportID, true);
  ASSERT_NE(page.find("Сеть игрока за сутки"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"mono\">198.51.0.0/16</span>"), std::string::npos);
  EXPECT_EQ(testing::countOf(page, "<a class=\"cell fail"), 6u) << "Frankfurt-1 in six reports";
  EXPECT_EQ(testing::countOf(page, "<a class=\"cell pass"), 6u) << "Moscow-2 in six reports";
  EXPECT_EQ(testing::countOf(page, " self\" href=\"/support?id=" + reportID + "\""), 2u);
  expectReadable("layout-support-report", page, joined({kTargetNames, kHopNames}));
}

// Each row names the failing target and the player's network, and opens
// its report.
TEST_F(PagesLayout, SupportList) {
  const std::string page = get("/support", true);
  EXPECT_NE(page.find("<span class=\"name\">«Frankfurt-1» 203.0.113.10:27015</span>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("«Moscow-2»"), std::string::npos) << "only failing targets are named";
  EXPECT_NE(page.find("<td>AS2914 NTT America, Inc.</td>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + url_.substr(url_.find("/r/")) + "\">"), std::string::npos);
  expectReadable("layout-support", page,
                 {"198.51.6.7", "198.51.1.7", "Frankfurt-1", "203.0.113.10:27015"});
}

// The lag filter's list: a row names its lagging target beside its failing
// one, and still fits both widths.
TEST_F(PagesLayout, SupportListOfLaggingReports) {
  checker::Report report = layoutReport("198.51.9.7");
  checker::QualityReport quality;
  quality.Seconds = 10;
  quality.IntervalMs = 20;
  quality.Stream = testing::qualityStream(500, 15, 0);
  report.Servers[1].Quality = quality;
  ASSERT_EQ(httpRequest(service_->port(), "POST", "/api/report", checker::writeReport(report),
                        {"X-Forwarded-For: 198.51.9.7"})
                .Status,
            200);
  const std::string page = get("/support?lag=1", true);
  EXPECT_NE(page.find("<span class=\"lag\">лаги: <span class=\"name\">«Moscow-2» "
                      "203.0.113.20:27016</span> </span>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("198.51.6.7"), std::string::npos) << "only the lagging report is listed";
  expectReadable("layout-support-lag", page,
                 {"198.51.9.7", "Frankfurt-1", "Moscow-2", "203.0.113.20:27016"});
}

// Targets by their server's names; each links the failing reports it
// counts, and the page links its JSON.
TEST_F(PagesLayout, IncidentsPage) {
  const std::string page = get("/support/incidents", true);
  EXPECT_NE(page.find("<span class=\"name\">«Frankfurt-1»</span>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/support/api/incidents\">JSON</a>"), std::string::npos);
  const std::string marker = "<a href=\"/support?target=203.0.113.10:27015&amp;failing=1&amp;from=";
  const std::size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos) << page;
  std::string link = page.substr(at + 9, page.find('"', at + 9) - at - 9);
  for (std::size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;"))
    link.replace(amp, 5, "&");
  const std::string listed = get(link, true);
  for (int i = 1; i <= 6; ++i)
    EXPECT_NE(listed.find("198.51." + std::to_string(i) + ".7"), std::string::npos) << link;
  expectReadable("layout-incidents", page,
                 joined({kTargetNames, {"192.0.2.77", "core7.transit.example"}}));
}

// The route back beside the route there: two columns on a desk, one above
// the other on a phone, the owners and the break's words whole.
TEST_F(PagesLayout, ReportPageWithTheRouteBack) {
  checker::Report report = layoutReport("198.51.6.7");
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "198.51.0.0,198.51.255.255,2914,\"NTT America, Inc.\"\n"
      "192.0.2.0,192.0.2.255,64999,Example Transit Networks International\n"
      "203.0.113.0,203.0.113.255,64500,Example Hosting Ltd\n");
  owners->build();
  NetworkFacts network;
  network.ProviderBlocks = AddressBlocks::parse("203.0.113.0/24").Value;
  network.Owners = owners;
  const ReportDiagnosis diagnosis = diagnoseReport(report, network);
  const StoredReturnRoute stored{
      "ABCD2345",
      "203.0.113.10",
      27015,
      "198.51.6.7",
      1773480420000,
      R"({"target":"198.51.6.7","hops":[{"ttl":1,"ip":"203.0.113.1","ms":[1.2],"lost":0},)"
      R"({"ttl":2,"ip":"192.0.2.77","ms":[4.1],"lost":0},)"
      R"({"ttl":3,"ip":"198.51.100.1","ms":[9.5],"lost":0},)"
      R"({"ttl":4,"ip":null,"ms":[null],"lost":1},{"ttl":5,"ip":null,"ms":[null],"lost":1}],)"
      R"("ends":"silent","error":""})",
      ""};
  ReportPageOptions options;
  options.Returns = returnPathsOf(report, diagnosis, {stored}, network);
  const std::string html =
      renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report, diagnosis, options);
  ASSERT_NE(html.find("Обратно: от сервера к игроку"), std::string::npos);
  // The sentence is prose and may wrap inside an owner's name; the
  // drawing's owners stay whole.
  expectReadable("layout-report-route-back", html,
                 joined({kTargetNames,
                         kHopNames,
                         kAddresses,
                         {"AS64500 Example Hosting Ltd", "Обратно: от сервера к игроку"}}));
}

TEST_F(PagesLayout, SignInPage) {
  const std::string page = get("/support", false);
  ASSERT_NE(page.find("<title>"), std::string::npos) << page;
  expectReadable("layout-sign-in", page, {});
}

}  // namespace
}  // namespace reportsvc
