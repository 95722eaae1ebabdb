// The pages in a real browser: headless Chromium opens a report whose hop
// and server names are hostile; the names must show as text and nothing in
// them may run. Screenshots are kept in the build folder for a person to see.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "headless_chromium.h"
#include "pages.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

const std::string kScriptName = "<script>document.title='pwned'</script>";
const std::string kImageName = "\"><img src=x onerror=\"document.title='pwned-img'\">";
const std::string kServerName = "Main <b>bold</b> & \"quoted\"";

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
  checker::Report report;
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.OS = "windows/amd64";
  report.Version = "2.0.13";
  report.PlayerIP = "203.0.113.7";
  report.Servers = {check};
  return report;
}

TEST(PagesInChromium, HostileNamesShowAsTextAndNothingRuns) {
  ScopedTempDir dir("pages-browser");
  ASSERT_FALSE(dir.path().empty());
  const fs::path page = dir.path() / "report.html";
  std::ofstream(page) << renderReportPage({"ABCD2345", 1773480413999, 1773480414999},
                                          hostileReport());
  const std::string url = "file://" + page.string();

  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  // Nothing ran: the title is ours, no element came out of a name.
  EXPECT_NE(dom.Value.find("<title>Отчёт ABCD2345</title>"), std::string::npos);
  EXPECT_EQ(dom.Value.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(dom.Value.find("pwned-img</title>"), std::string::npos);
  EXPECT_EQ(countOf(dom.Value, "<script"), 0u);
  EXPECT_EQ(countOf(dom.Value, "<img"), 0u);
  EXPECT_EQ(countOf(dom.Value, "<b>"), 0u);
  // The names are there as text (a serialised text node escapes <, > and &).
  EXPECT_NE(dom.Value.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(dom.Value.find("\"&gt;&lt;img src=x onerror=\"document.title='pwned-img'\"&gt;"),
            std::string::npos);
  EXPECT_NE(dom.Value.find("Main &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\""), std::string::npos);
  EXPECT_NE(dom.Value.find("✗&nbsp;ОШИБКА: нет ответа"), std::string::npos);

  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "report-page.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = testing::screenshot(url, png, {1200, 1300});
  EXPECT_FALSE(shot) << shot.text();
}

}  // namespace
}  // namespace reportsvc
