// The pages in a real browser: the real service on loopback stores a report
// whose hop and server names are hostile, and headless Chromium opens its
// page; the names must show as text and nothing in them may run. Screenshots
// are kept in the build folder for a person to see.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "formats/records.h"
#include "headless_chromium.h"
#include "html_text.h"
#include "route_fixtures.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;
using testing::countOf;

const std::string kScriptName = "<script>document.title='pwned'</script>";
const std::string kImageName = "\"><img src=x onerror=\"document.title='pwned-img'\">";
const std::string kServerName = "Main <b>bold</b> & \"quoted\"";
const std::string kSupportPassword = "pages-test-password";
const std::string kProviderPrefixes = "203.0.113.0/24";

checker::Report hostileReport() {
  checker::ServerCheck check;
  check.Name = kServerName;
  check.Host = "198.51.100.10";
  check.Port = 27015;
  check.ICMP = {true, 12, ""};
  check.TCP = {false, 0, "нет ответа"};
  check.UDP = {true, 9, ""};
  check.ICMPTrace = {{1, "192.0.2.1", kScriptName, 1, false},
                     {2, "", "", 0, true},
                     {3, "198.51.100.1", kImageName, 7, false},
                     {4, "198.51.100.10", "game.example", 11, false}};
  check.TCPTrace = check.ICMPTrace;
  checker::ServerCheck quiet = check;
  quiet.Name = "Second";
  quiet.Host = "203.0.113.50";
  quiet.TCP = {true, 14, ""};
  quiet.TCPTrace.clear();
  quiet.ICMPTrace = {{1, "192.0.2.1", "gw.example", 1, false},
                     {2, "203.0.113.50", "second.example", 30, false}};
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "203.0.113.7";
  report.Servers = {check, quiet};
  return report;
}

fs::path screenshotPath(const std::string& name) {
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / name;
  fs::create_directories(png.parent_path());
  return png;
}

// The real service in a temporary folder with a support password; one report
// with hostile names created through the API, as the checker sends it.
class PagesInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string data = dir_.path() + "/data";
    fs::create_directories(data);
    const std::string passwordFile = dir_.path() + "/support-password";
    testing::writeFile(passwordFile, kSupportPassword + "\n");
    service_ = std::make_unique<testing::ServiceProcess>(
        data, std::vector<std::string>{"--support-password-file", passwordFile,
                                       "--provider-prefixes", kProviderPrefixes});
    ASSERT_TRUE(service_->started()) << service_->log();
    base_ = "http://127.0.0.1:" + std::to_string(service_->port());

    auto created = testing::httpRequest(service_->port(), "POST", "/api/report",
                                        checker::writeReport(hostileReport()));
    ASSERT_EQ(created.Status, 200) << created.Body;
    auto receipt = checker::readReportReceipt(created.Body);
    ASSERT_FALSE(receipt.Err) << created.Body;
    receipt_ = receipt.Value;
    const std::string prefix = service_->publicURL() + "/r/";
    ASSERT_EQ(receipt_.URL.rfind(prefix, 0), 0u) << receipt_.URL;
    token_ = receipt_.URL.substr(prefix.size());
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ServiceProcess> service_;
  std::string base_;  // the service on loopback
  checker::ReportReceipt receipt_;
  std::string token_;
};

TEST_F(PagesInChromium, HostileNamesShowAsTextAndNothingRuns) {
  const std::string url = base_ + "/r/" + token_;
  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  // Nothing ran: the title is ours, no element came out of a name.
  EXPECT_NE(html.find("<title>Отчёт " + receipt_.ID + "</title>"), std::string::npos) << html;
  EXPECT_EQ(html.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(html.find("pwned-img</title>"), std::string::npos);
  EXPECT_EQ(countOf(testing::withoutOwnScript(html), "<script"), 0u);
  EXPECT_EQ(countOf(html, "<img"), 0u);
  EXPECT_EQ(countOf(html, "<b>"), 0u);
  // The names are there as text (a serialised text node escapes <, > and &).
  for (const char* shown : {"&lt;script&gt;document.title='pwned'&lt;/script&gt;",
                            "\"&gt;&lt;img src=x onerror=\"document.title='pwned-img'\"&gt;",
                            "Main &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\"", "second.example",
                            "✗&nbsp;ОШИБКА: нет ответа", "203.0.113.7", "2.0.13"}) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  }

  const fs::path png = screenshotPath("report-page.png");
  const checker::Error shot = testing::screenshot(url, png, {1200, 1300});
  EXPECT_FALSE(shot) << shot.text();
}

// Times are in UTC without any script; the pages' one script, allowed by
// its hash in the policy the service sends, adds the viewer's own time
// beside each where the browser's zone is not UTC.
TEST_F(PagesInChromium, LocalTimeBesideUTCUnderThePolicy) {
  const std::string url = base_ + "/r/" + token_;
  auto utc = testing::dumpDOM(url);
  ASSERT_FALSE(utc.Err) << utc.Err.text();
  EXPECT_NE(
      utc.Value.find("<time datetime=\"2026-03-14T09:26:53Z\">2026-03-14 09:26:53 UTC</time>"),
      std::string::npos)
      << utc.Value;
  EXPECT_EQ(countOf(utc.Value, "<span class=\"local\">"), 0u) << "UTC needs no second time";

  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", "Asia/Yekaterinburg", 1);
  auto local = testing::dumpDOM(url);
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  ASSERT_FALSE(local.Err) << local.Err.text();
  // The check's time, received and updated.
  EXPECT_EQ(countOf(local.Value, "<span class=\"local\">"), 3u) << local.Value;
  const std::size_t first = local.Value.find("<span class=\"local\">");
  ASSERT_NE(first, std::string::npos);
  const std::string shown = local.Value.substr(first, local.Value.find("</span>", first) - first);
  // 09:26:53 UTC at +05:00, in whatever form the browser's locale writes it.
  EXPECT_TRUE(shown.find("14:26:53") != std::string::npos ||
              shown.find("02:26:53") != std::string::npos)
      << shown;
}

TEST_F(PagesInChromium, SupportPageListsTheReportBehindItsPassword) {
  auto refused = testing::dumpDOM(base_ + "/support");
  ASSERT_FALSE(refused.Err) << refused.Err.text();
  EXPECT_EQ(refused.Value.find(receipt_.ID), std::string::npos);

  // Chromium takes Basic credentials from the address.
  const std::string url = "http://support:" + kSupportPassword +
                          "@127.0.0.1:" + std::to_string(service_->port()) + "/support";
  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  EXPECT_NE(dom.Value.find("<a href=\"/r/" + token_ + "\">" + receipt_.ID + "</a>"),
            std::string::npos)
      << dom.Value;
  EXPECT_NE(dom.Value.find("Последние отчёты"), std::string::npos);

  // A search that finds nothing shows what was typed, as text.
  auto missing =
      testing::dumpDOM(url + "?id=%22%3E%3Cscript%3Edocument.title%3D%27pwned%27%3C%2Fscript%3E");
  ASSERT_FALSE(missing.Err) << missing.Err.text();
  EXPECT_NE(missing.Value.find("не найден"), std::string::npos) << missing.Value;
  EXPECT_NE(missing.Value.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(countOf(testing::withoutOwnScript(missing.Value), "<script"), 0u);
  EXPECT_NE(missing.Value.find("<title>Поддержка: отчёты</title>"), std::string::npos);

  const fs::path png = screenshotPath("support-page.png");
  const checker::Error shot = testing::screenshot(url, png, {1200, 500});
  EXPECT_FALSE(shot) << shot.text();
}

// What a person sees of the verdicts: the sentences above the tables, their
// evidence, and each route drawn, the drawing's words read as text. The
// service names the provider's network from its own setting.
TEST_F(PagesInChromium, VerdictsAndRouteDrawingsShow) {
  checker::Report report = hostileReport();
  report.Servers.push_back(
      testing::unreachableVia("Transit", "198.51.100.30",
                              {{1, "192.168.1.1", "router.lan", 1, false},
                               {2, "", "", 0, true},
                               {3, "100.64.0.1", "", 6, false},
                               {4, "192.0.2.77", "core7.transit.example", 14, false},
                               {5, "", "", 0, true},
                               {6, "", "", 0, true}}));
  report.Servers.push_back(
      testing::unreachableVia("Hosting", "203.0.113.40",
                              {{1, "192.168.1.1", "router.lan", 1, false},
                               {2, "192.0.2.77", "core7.transit.example", 12, false},
                               {3, "203.0.113.1", "border.hosting.example", 15, false},
                               {4, "", "", 0, true}}));
  const ReportDiagnosis diagnosis =
      diagnoseReport(report, AddressBlocks::parse(kProviderPrefixes).Value);
  ASSERT_EQ(diagnosis.Targets.size(), 4u);

  auto created =
      testing::httpRequest(service_->port(), "POST", "/api/report", checker::writeReport(report));
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto receipt = checker::readReportReceipt(created.Body);
  ASSERT_FALSE(receipt.Err) << created.Body;
  const std::string url =
      base_ + "/r/" + receipt.Value.URL.substr(receipt.Value.URL.rfind('/') + 1);

  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  // In the order a reader meets them: each verdict with its evidence and
  // drawing, then the full tables.
  std::size_t from = html.find("<h2>Диагноз</h2>");
  ASSERT_NE(from, std::string::npos) << html;
  for (const std::string& text :
       {diagnosis.Targets[2].Sentence, std::string("ICMP: таймаут"),
        std::string("хоп 4, 192.0.2.77 (core7.transit.example), 14 мс"),
        std::string("<ol class=\"route\""), std::string("транзит"),
        std::string("✗ последний ответ: дальше тишина"), diagnosis.Targets[3].Sentence,
        std::string("сеть хостинга"), std::string("border.hosting.example"),
        std::string("<h2>Цели</h2>")}) {
    const std::size_t at = html.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << text;
    if (at != std::string::npos) from = at;
  }
  EXPECT_NE(diagnosis.Targets[2].Sentence.find("после хопа 4"), std::string::npos);
  EXPECT_NE(diagnosis.Targets[3].Sentence.find("сети хостинга"), std::string::npos);
  EXPECT_EQ(countOf(testing::withoutOwnScript(html), "<script"), 0u);
  EXPECT_EQ(countOf(html, "<ol class=\"route\""), 4u);

  const fs::path png = screenshotPath("report-verdicts.png");
  const checker::Error shot = testing::screenshot(url, png, {1200, 1700});
  EXPECT_FALSE(shot) << shot.text();
}

}  // namespace
}  // namespace reportsvc
