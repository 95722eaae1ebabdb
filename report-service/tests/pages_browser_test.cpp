// The pages in a real browser: headless Chromium opens a report whose hop
// and server names are hostile; the names must show as text and nothing in
// them may run. Screenshots are kept in the build folder for a person to see.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "headless_chromium.h"
#include "pages.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

// The payloads set the page title, so an injection that ran would leave a trace in the dumped DOM
// without any script support in the test.
const std::string kScriptName = "<script>document.title='pwned'</script>";
// Starts with a quote and a bracket to close an attribute and its tag; the broken image source
// would then fire the error handler, a way to run code without a script element.
const std::string kImageName = "\"><img src=x onerror=\"document.title='pwned-img'\">";
const std::string kServerName = "Main <b>bold</b> & \"quoted\"";

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One server that answers ICMP and UDP but fails TCP, with a hostile name of its own and on hops 1
// and 3. Hop 2 is lost, and hop 4 has the server's own address, so the route arrives.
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
  // The same hops serve as the TCP route, while the UDP route stays empty.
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
  // With an empty folder path the page would be written to the working directory, hence the stop
  // here.
  ASSERT_FALSE(dir.path().empty());
  const fs::path page = dir.path() / "report.html";
  const checker::Report report = hostileReport();
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Chromium opens the file.
  std::ofstream(page) << renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report,
                                          diagnoseReport(report, AddressBlocks()));
  const std::string url = "file://" + page.string();

  auto dom = testing::dumpDOM(url);
  // Must stop the test: the checks for absent text below would all pass on an empty dump.
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  // Nothing ran: the title is ours, no element came out of a name.
  EXPECT_NE(dom.Value.find("<title>Отчёт ABCD2345</title>"), std::string::npos);
  // The closing tag is part of the search because the bare word is legitimately on the page,
  // inside the escaped names. "pwned-img</title>" does not contain "pwned</title>", so each
  // payload needs its own check.
  EXPECT_EQ(dom.Value.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(dom.Value.find("pwned-img</title>"), std::string::npos);
  // Escaped names read "&lt;script", so they do not count here. Zero also means that the page
  // itself may use none of these three tags.
  EXPECT_EQ(countOf(dom.Value, "<script"), 0u);
  EXPECT_EQ(countOf(dom.Value, "<img"), 0u);
  EXPECT_EQ(countOf(dom.Value, "<b>"), 0u);
  // The names are there as text (a serialised text node escapes <, > and &).
  EXPECT_NE(dom.Value.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
            std::string::npos);
  // Quotes stay plain when a text node is serialised but become &quot; inside an attribute, so
  // this match also proves that the name stands in text.
  EXPECT_NE(dom.Value.find("\"&gt;&lt;img src=x onerror=\"document.title='pwned-img'\"&gt;"),
            std::string::npos);
  EXPECT_NE(dom.Value.find("Main &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\""), std::string::npos);
  // The serialiser writes a no-break space as &nbsp;, however the page source spelled it.
  EXPECT_NE(dom.Value.find("✗&nbsp;ОШИБКА: нет ответа"), std::string::npos);

  // Outside the temporary folder, so the picture outlives the test.
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "report-page.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = testing::screenshot(url, png, {1200, 1300});
  EXPECT_FALSE(shot) << shot.text();
}

// A server with no ICMP answer, whose TCP and UDP checks were skipped for that reason. All three
// protocols get the same route.
checker::ServerCheck unreachableVia(std::string name, std::string host,
                                    std::vector<checker::HopInfo> route) {
  checker::ServerCheck check;
  check.Name = std::move(name);
  check.Host = std::move(host);
  check.Port = 27015;
  check.ICMP = {false, 0, "таймаут"};
  check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
  check.ICMPTrace = check.TCPTrace = check.UDPTrace = std::move(route);
  return check;
}

// What a person sees of the verdicts: the sentences above the tables, the
// evidence, and each route drawn, with the drawing's words read as text.
TEST(PagesInChromium, VerdictsAndRouteDrawingsShow) {
  checker::Report report = hostileReport();
  // The hostile server keeps index 0, so this one is Targets[1] and the next Targets[2] in the
  // diagnosis.
  report.Servers.push_back(unreachableVia("Transit", "198.51.100.30",
                                          {{1, "192.168.1.1", "router.lan", 1, false},
                                           {2, "", "", 0, true},
                                           {3, "100.64.0.1", "", 6, false},
                                           {4, "192.0.2.77", "core7.transit.example", 14, false},
                                           {5, "", "", 0, true},
                                           {6, "", "", 0, true}}));
  report.Servers.push_back(unreachableVia("Hosting", "203.0.113.40",
                                          {{1, "192.168.1.1", "router.lan", 1, false},
                                           {2, "192.0.2.77", "core7.transit.example", 12, false},
                                           {3, "203.0.113.1", "border.hosting.example", 15, false},
                                           {4, "", "", 0, true}}));
  auto provider = AddressBlocks::parse("203.0.113.0/24");
  ASSERT_FALSE(provider.Err);
  const ReportDiagnosis diagnosis = diagnoseReport(report, provider.Value);

  ScopedTempDir dir("pages-browser");
  ASSERT_FALSE(dir.path().empty());
  const fs::path page = dir.path() / "verdicts.html";
  std::ofstream(page) << renderReportPage({"ABCD2345", 1773480413999, 1773480414999}, report,
                                          diagnosis);
  const std::string url = "file://" + page.string();

  auto dom = testing::dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  // In the order a reader meets them: each verdict with its evidence and
  // drawing, then the full tables.
  std::size_t from = html.find("<h2>Диагноз</h2>");
  // From npos every later search would fail too and hide the real cause.
  ASSERT_NE(from, std::string::npos);
  // The literals are wrapped because a braced list in a range-for needs one element type, and the
  // sentences are strings.
  for (const std::string& text :
       {diagnosis.Targets[1].Sentence, std::string("ICMP: таймаут"),
        std::string("хоп 4, 192.0.2.77 (core7.transit.example), 14 мс"), std::string("<svg"),
        std::string("транзит"), std::string("✗ здесь маршрут обрывается"),
        diagnosis.Targets[2].Sentence, std::string("сеть хостинга"),
        std::string("border.hosting.example"), std::string("<h2>Цели</h2>")}) {
    const std::size_t at = html.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << text;
    // Resumes at the start of the match, so the next text may lie within this one. After a miss
    // the position stays, and the remaining texts are still checked.
    if (at != std::string::npos) from = at;
  }
  // Hop 4 is the last to answer on this route, as 5 and 6 are lost. The sentences above are
  // compared with the diagnosis itself, so only this check pins their wording.
  EXPECT_NE(diagnosis.Targets[1].Sentence.find("после хопа 4"), std::string::npos);
  EXPECT_EQ(countOf(html, "<script"), 0u);
  EXPECT_EQ(countOf(html, "<svg"), 3u);

  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "report-verdicts.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = testing::screenshot(url, png, {1200, 1500});
  EXPECT_FALSE(shot) << shot.text();
}

}  // namespace
}  // namespace reportsvc
