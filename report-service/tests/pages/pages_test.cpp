// The pages as HTML text: everything from a report escaped and neutralised,
// failures marked in words as well as colour, lost hops, empty reports, the
// support list and its links.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "html_text.h"
#include "pages/page_format.h"
#include "pages/pages.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::ProtoResult;
using checker::Report;
using checker::ServerCheck;
using testing::countOf;

// The table row (<tr ...>...</tr>) around the first occurrence of text; on
// the report page, in the full tables (the verdicts above them quote the
// same texts).
std::string rowWith(const std::string& html, const std::string& text) {
  const std::size_t tables = html.find("<h2>Цели</h2>");
  const std::size_t at = html.find(text, tables == std::string::npos ? 0 : tables);
  if (at == std::string::npos) return {};
  const std::size_t begin = html.rfind("<tr", at);
  const std::size_t end = html.find("</tr>", at);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return html.substr(begin, end + 5 - begin);
}

ServerCheck okCheck(std::string name, std::string host) {
  ServerCheck check;
  check.Name = std::move(name);
  check.Host = std::move(host);
  check.Port = 27015;
  check.ICMP = {true, 12, ""};
  check.TCP = {true, 14, ""};
  check.UDP = {true, 0, ""};
  check.ICMPTrace = {{1, "192.0.2.1", "gw.example", 1, false}, {2, "192.0.2.10", "", 11, false}};
  return check;
}

Report oneTargetReport(ServerCheck check) {
  Report report;
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.OS = "windows/amd64";
  report.Version = "2.0.13";
  report.PlayerIP = "203.0.113.7";
  report.Servers.push_back(std::move(check));
  return report;
}

// The page as the service renders it: with the report's own verdicts, so
// everything they quote from the report is held to the same escaping.
std::string pageWithVerdicts(const ReportMeta& meta, const Report& report) {
  return renderReportPage(meta, report, diagnoseReport(report, AddressBlocks()));
}

const ReportMeta kMeta{"ABCD2345", 1773480413999, 1709251199999};

struct Hostile {
  const char* Label;
  std::string Text;
  std::string Shown;  // how the page must show it
};

const std::vector<Hostile> kHostile = {
    {"script tag", "<script>document.title='pwned'</script>",
     "&lt;script&gt;document.title=&apos;pwned&apos;&lt;/script&gt;"},
    {"attribute break-out", "\"><img src=x onerror=alert(1)>",
     "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
    {"entity", "a&lt;b&amp;", "a&amp;lt;b&amp;amp;"},
    {"terminal escape and line break", "core\x1b[31m\nred\x7f", "core\uFFFD[31m\uFFFDred\uFFFD"},
    {"C1 control", "x\u0085y", "x\uFFFDy"},
    {"bidi override", "evil\u202Etxt.exe\u2066", "evil\uFFFDtxt.exe\uFFFD"},
    {"ill-formed UTF-8", "bad\xff\xc0z", "bad\uFFFD\uFFFDz"},
    {"template markers", "{{id}}{{{style}}}", "{{id}}{{{style}}}"},
};

struct Field {
  const char* Label;
  std::function<void(ReportMeta&, Report&, const std::string&)> Put;
};

const std::vector<Field> kReportFields = {
    {"hop name",
     [](ReportMeta&, Report& r, const std::string& t) { r.Servers[0].ICMPTrace[0].Host = t; }},
    {"hop address",
     [](ReportMeta&, Report& r, const std::string& t) { r.Servers[0].ICMPTrace[1].IP = t; }},
    {"server name", [](ReportMeta&, Report& r, const std::string& t) { r.Servers[0].Name = t; }},
    {"server host", [](ReportMeta&, Report& r, const std::string& t) { r.Servers[0].Host = t; }},
    {"reason",
     [](ReportMeta&, Report& r, const std::string& t) {
       r.Servers[0].TCP = {false, 0, t};
     }},
    {"player address", [](ReportMeta&, Report& r, const std::string& t) { r.PlayerIP = t; }},
    {"timestamp", [](ReportMeta&, Report& r, const std::string& t) { r.Timestamp = t; }},
    {"version", [](ReportMeta&, Report& r, const std::string& t) { r.Version = t; }},
    {"os", [](ReportMeta&, Report& r, const std::string& t) { r.OS = t; }},
    {"report ID", [](ReportMeta& m, Report&, const std::string& t) { m.ID = t; }},
};

TEST(ReportPage, EveryFieldShowsHostileTextAsText) {
  for (const Field& field : kReportFields) {
    for (const Hostile& hostile : kHostile) {
      SCOPED_TRACE(std::string(field.Label) + " / " + hostile.Label);
      ReportMeta meta = kMeta;
      Report report = oneTargetReport(okCheck("Main", "198.51.100.10"));
      field.Put(meta, report, hostile.Text);
      const std::string html = pageWithVerdicts(meta, report);
      EXPECT_NE(html.find(hostile.Shown), std::string::npos);
      if (hostile.Text != hostile.Shown) {
        EXPECT_EQ(html.find(hostile.Text), std::string::npos);
      }
      EXPECT_EQ(countOf(testing::withoutOwnScript(html), "<script"), 0u);
      EXPECT_EQ(countOf(html, "<img"), 0u);
      EXPECT_EQ(countOf(html, "\x1b"), 0u);
      EXPECT_EQ(countOf(html, "\u202E"), 0u);
    }
  }
}

TEST(ReportPage, ShowsTheReportsFacts) {
  const std::string html =
      pageWithVerdicts(kMeta, oneTargetReport(okCheck("Main", "198.51.100.10")));
  for (const char* shown : {"<html lang=\"ru\">", "<meta charset=\"utf-8\">", "Отчёт", "ABCD2345",
                            "2026-03-14T12:26:53+03:00", "2026-03-14 09:26:53 UTC",
                            "2024-02-29 23:59:59 UTC", "203.0.113.7", "2.0.13", "windows/amd64",
                            "Цель", "Маршрут", "все проверки прошли, целей: 1"}) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  }
}

TEST(ReportPage, FailedChecksStandOutInWordsAndColour) {
  ServerCheck down = okCheck("Down", "198.51.100.20");
  down.ICMP = {false, 0, "таймаут"};
  down.TCP = {false, 0, "пропущено (нет ICMP)"};
  down.UDP = {false, 0, ""};  // no attempt was made
  Report report = oneTargetReport(okCheck("Up", "198.51.100.10"));
  report.Servers.push_back(down);
  const std::string html = pageWithVerdicts(kMeta, report);

  const std::string upRow = rowWith(html, "<td>Up</td>");
  ASSERT_FALSE(upRow.empty());
  EXPECT_EQ(upRow.find("failed"), std::string::npos);
  EXPECT_EQ(upRow.find("ОШИБКА"), std::string::npos);
  EXPECT_NE(upRow.find("<td class=\"ok\">OK 12 мс</td>"), std::string::npos);
  EXPECT_NE(upRow.find("<td class=\"ok\">OK &lt; 1 мс</td>"), std::string::npos);

  const std::string downRow = rowWith(html, "Down</td>");
  ASSERT_FALSE(downRow.empty());
  EXPECT_NE(downRow.find("<tr class=\"failed\"><td>✗&nbsp;Down</td>"), std::string::npos);
  for (const char* cell : {"<td class=\"fail\">✗&nbsp;ОШИБКА: таймаут</td>",
                           "<td class=\"fail\">✗&nbsp;ОШИБКА: пропущено (нет ICMP)</td>",
                           "<td class=\"fail\">✗&nbsp;ОШИБКА: нет данных</td>"}) {
    EXPECT_NE(downRow.find(cell), std::string::npos) << cell;
  }
  EXPECT_NE(html.find("✗ ОШИБКИ, целей: 2, с ошибками: 1"), std::string::npos);
  EXPECT_NE(html.find("✗&nbsp;Маршрут до «Down»"), std::string::npos);
  EXPECT_NE(html.find(">Маршрут до «Up»"), std::string::npos);
}

TEST(ReportPage, RoutesShowLostHopsAndNothingBorrowedFromTheTarget) {
  ServerCheck check = okCheck("Main", "198.51.100.10");
  check.TCP = {false, 0, "нет ответа"};
  check.UDP = {false, 0, "нет ответа"};
  check.ICMPTrace = {{1, "192.0.2.1", "", 0, false},
                     {2, "", "", 0, true},
                     {3, "198.51.100.10", "game.example", 11, false}};
  check.TCPTrace = check.ICMPTrace;
  check.UDPTrace = {{1, "192.0.2.99", "other.example", 3, false}};
  const std::string html = pageWithVerdicts(kMeta, oneTargetReport(check));

  // The same route under two checks is one table; a different one its own.
  EXPECT_EQ(countOf(html, "Трассировка (ICMP, TCP)"), 1u);
  EXPECT_EQ(countOf(html, "Трассировка (UDP)"), 1u);
  EXPECT_EQ(countOf(html, "<tr class=\"lost\">"), 1u);
  EXPECT_NE(rowWith(html, "узел не ответил").find("<td class=\"num\">2</td>"), std::string::npos);

  // A hop without a name or time shows a dash, not the target's name.
  const std::string first = rowWith(html, "192.0.2.1<");
  EXPECT_EQ(first,
            "<tr><td class=\"num\">1</td><td class=\"mono\">192.0.2.1</td><td>—</td>"
            "<td class=\"num\">—</td></tr>");
  const std::string last = rowWith(html, "game.example");
  EXPECT_NE(last.find("<td class=\"num\">11 мс</td>"), std::string::npos);
}

TEST(ReportPage, TargetWithoutRouteAndReportWithoutTargets) {
  ServerCheck check = okCheck("Main", "198.51.100.10");
  check.ICMPTrace.clear();
  std::string html = pageWithVerdicts(kMeta, oneTargetReport(check));
  EXPECT_NE(html.find("Маршрут не получен."), std::string::npos);
  EXPECT_EQ(html.find("Трассировка"), std::string::npos);

  Report empty = oneTargetReport(check);
  empty.Servers.clear();
  html = pageWithVerdicts(ReportMeta{"ABCD2345", 0, 0}, empty);
  EXPECT_NE(html.find("В отчёте нет ни одной цели."), std::string::npos);
  EXPECT_NE(html.find("нет проверенных целей"), std::string::npos);
  EXPECT_EQ(html.find("Маршруты"), std::string::npos);
  EXPECT_EQ(html.find("<th>Цель</th>"), std::string::npos);
  EXPECT_NE(html.find("1970-01-01 00:00:00 UTC"), std::string::npos);
}

ReportListing listing(std::string id, std::string token, std::int64_t targets,
                      std::int64_t failed) {
  return ReportListing{ReportMeta{std::move(id), 1773480413999, 1773480413999},
                       std::move(token),
                       "203.0.113.7",
                       targets,
                       failed,
                       "198.51.100.9",
                       "198.51.0.0/16",
                       {},
                       {}};
}

TEST(SupportPage, RowsLinkToTheirReportsAndEscapeWhatTheyShow) {
  SupportPage page;
  page.Latest = {listing("ABCD2345", "tok_EN-1.x~", 3, 0),
                 listing("<b>ID</b>", "\"/../x?a=1&b", 2, 2)};
  page.Latest[1].PlayerIP = "<script>x</script>";
  page.Latest[1].LaggingTargets = {"«<i>lag</i>» 203.0.113.10:27015"};
  const std::string html = renderSupportPage(page);

  EXPECT_NE(html.find("<a href=\"/r/tok_EN-1.x~\">ABCD2345</a>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/r/%22%2F..%2Fx%3Fa%3D1%26b\">&lt;b&gt;ID&lt;/b&gt;</a>"),
            std::string::npos);
  EXPECT_EQ(html.find("<script>x"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<i>lag"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"name\">«&lt;i&gt;lag&lt;/i&gt;» 203.0.113.10:27015</span>"),
            std::string::npos);

  const std::string clean = rowWith(html, "ABCD2345");
  EXPECT_EQ(clean.find("failed"), std::string::npos);
  EXPECT_NE(clean.find("<td class=\"num\">3</td><td class=\"num\">0</td>"), std::string::npos);
  EXPECT_NE(clean.find("2026-03-14 09:26:53 UTC"), std::string::npos);
  const std::string failing = rowWith(html, "&lt;b&gt;ID");
  EXPECT_NE(failing.find("<td class=\"num fail\">✗&nbsp;2</td>"), std::string::npos);
  EXPECT_EQ(html.find("не найден"), std::string::npos);
}

TEST(SupportPage, SearchFormNotFoundAndEmptyList) {
  SupportPage page;
  page.Query = "\"><script>alert(1)</script>";
  page.Searched = true;
  const std::string html = renderSupportPage(page);
  EXPECT_NE(html.find("<form method=\"get\" action=\"/support\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"id\" value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos);
  EXPECT_NE(html.find("не найден"), std::string::npos);
  EXPECT_EQ(testing::withoutOwnScript(html).find("<script>"), std::string::npos);
  EXPECT_NE(html.find("Отчётов пока нет."), std::string::npos);
  EXPECT_EQ(html.find("<table"), std::string::npos);
}

TEST(MessagePage, TitleAndMessageEscaped) {
  const std::string html = renderMessagePage("Не найдено <404>", "Нет такого отчёта: \"x\"");
  EXPECT_NE(html.find("<title>Не найдено &lt;404&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("Нет такого отчёта: &quot;x&quot;"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos);
}

// The pages are read under a policy that allows no script and nothing from
// elsewhere: they must not need any.
TEST(Pages, NeedNothingFromElsewhereAndNoScript) {
  SupportPage support;
  support.Latest = {listing("ABCD2345", "tok", 1, 1)};
  const std::vector<std::string> pages = {
      pageWithVerdicts(kMeta, oneTargetReport(okCheck("Main", "198.51.100.10"))),
      renderSupportPage(support), renderMessagePage("Ошибка", "Попробуйте позже.")};
  for (const std::string& page : pages) {
    const std::string html = testing::withoutOwnScript(page);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    for (const char* absent :
         {"<script", "<link", "src=", "http:", "https:", "//", "{{", "@import"}) {
      EXPECT_EQ(html.find(absent), std::string::npos) << absent;
    }
  }
}

TEST(PageFormat, UTCTimes) {
  const struct {
    std::int64_t Ms;
    const char* Shown;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1773480413999, "2026-03-14 09:26:53 UTC"},
      {1709251199999, "2024-02-29 23:59:59 UTC"},
      {253402300799999, "9999-12-31 23:59:59 UTC"},
      {253402300800000, "? (253402300800000 ms)"},
      {-1, "? (-1 ms)"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUTCTime(c.Ms), c.Shown) << c.Ms;
}

// Links built from stored or typed text never leave their path or query
// part: only the unreserved characters, and those a caller keeps, stay.
TEST(PageFormat, PercentEncoding) {
  const struct {
    std::string Text;
    const char* Kept;
    const char* Encoded;
  } cases[] = {
      {"AbZ09-._~", "", "AbZ09-._~"},
      {"../x?y#z&a=b", "", "..%2Fx%3Fy%23z%26a%3Db"},
      {"203.0.113.10:27015", "", "203.0.113.10%3A27015"},
      {"203.0.113.10:27015", ":", "203.0.113.10:27015"},
      {"a b+c%", ":", "a%20b%2Bc%25"},
      {std::string("\0\xff", 2), ":", "%00%FF"},
      {"Сеть", "", "%D0%A1%D0%B5%D1%82%D1%8C"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.Text, c.Kept), c.Encoded) << c.Text;
}

}  // namespace
}  // namespace reportsvc
