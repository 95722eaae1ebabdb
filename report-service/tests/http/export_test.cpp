// The support exports: CSV fields a spreadsheet would run are written as
// text, and the downloads of the running service carry the list's filters,
// its rows and the incident window, behind the sign-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/records.h"
#include "http/csv_export.h"
#include "service_process.h"

namespace reportsvc {
namespace {

using testing::HTTPAnswer;
using testing::httpRequest;

TEST(CSVExport, FieldsAreInertAndQuoted) {
  struct Case {
    const char* Value;
    const char* Written;
  } cases[] = {
      {"Frankfurt-1", "Frankfurt-1"},
      {"=HYPERLINK(\"http://evil.example/\",\"Click\")",
       "\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"Click\"\")\""},
      {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {" padded", "\" padded\""},
      {"AS2914 NTT America, Inc.", "\"AS2914 NTT America, Inc.\""},
      {"", ""},
      {"198.51.100.7", "198.51.100.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(csvText(c.Value), c.Written);
  }
  CSVWriter csv;
  csv.text("=1");
  csv.number(-5);
  csv.end();
  EXPECT_EQ(csv.take(), "\xEF\xBB\xBF'=1,-5\r\n") << "numbers are ours and stay numbers";
}

// The fields of a CSV text (RFC 4180), row by row.
std::vector<std::vector<std::string>> readCSV(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, inQuotes = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuotes) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      inQuotes = quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      quoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      quoted = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

const std::string kHostile = "=HYPERLINK(\"http://evil.example/\",\"Click\")";

checker::Report reportWith(const std::string& name, const std::string& host, bool fails) {
  checker::ServerCheck check;
  check.Name = name;
  check.Host = host;
  check.Port = 27015;
  check.ICMP =
      fails ? checker::ProtoResult{false, 0, "таймаут"} : checker::ProtoResult{true, 9, ""};
  check.TCP = check.UDP = fails ? checker::ProtoResult{false, 0, "пропущено (нет ICMP)"}
                                : checker::ProtoResult{true, 9, ""};
  check.ICMPTrace = {{1, "192.0.2.1", "@gw.example", 1, false}, {2, "", "", 0, true}};
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "-203.0.113.7";
  report.Servers = {check};
  return report;
}

TEST(SupportExports, DownloadsCarryTheFiltersAndStayInert) {
  testing::DataFolder folder;
  testing::writeFile(folder.data + "/servers.json",
                     "[{\"name\":\"=HYPERLINK(\\\"http://evil.example/\\\",\\\"Click\\\")\","
                     "\"host\":\"203.0.113.10\",\"ports\":[27015]},"
                     "{\"name\":\"Moscow-2\",\"host\":\"203.0.113.20\",\"ports\":[27015]}]");
  const std::string password = folder.root.path() + "/password";
  testing::writeFile(password, "correct horse battery staple\n");
  const std::string signIn =
      "Authorization: Basic c3VwcG9ydDpjb3JyZWN0IGhvcnNlIGJhdHRlcnkgc3RhcGxl";
  testing::ServiceProcess service(folder.data, {"--support-password-file", password});
  ASSERT_TRUE(service.started()) << service.log();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(httpRequest(service.port(), "POST", "/api/report",
                          checker::writeReport(reportWith(kHostile, "203.0.113.10", true)))
                  .Status,
              200);
  ASSERT_EQ(httpRequest(service.port(), "POST", "/api/report",
                        checker::writeReport(reportWith("Moscow-2", "203.0.113.20", false)))
                .Status,
            200);

  EXPECT_EQ(httpRequest(service.port(), "GET", "/support/export/reports.csv").Status, 401);
  HTTPAnswer all = httpRequest(service.port(), "GET", "/support/export/reports.csv", "", {signIn});
  ASSERT_EQ(all.Status, 200) << all.Body;
  EXPECT_EQ(all.Headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(all.Headers["content-disposition"], "attachment; filename=\"quorvel-reports.csv\"");
  EXPECT_EQ(all.Headers["cache-control"], "no-store");
  auto rows = readCSV(all.Body);
  ASSERT_EQ(rows.size(), 5u) << all.Body;
  EXPECT_EQ(rows[0][0], "id");
  EXPECT_EQ(rows[0][8], "failing_targets");
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), rows[0].size()) << all.Body;
    for (const std::string& field : row) {
      SCOPED_TRACE(field);
      ASSERT_TRUE(field.empty() || std::string("=+-@\t\r").find(field[0]) == std::string::npos);
    }
  }
  // Newest first: the passing report, then the failing ones, whose target
  // is named (inert already: it starts with the quotation mark).
  EXPECT_EQ(rows[1][7], "0");
  EXPECT_EQ(rows[2][8], "«" + kHostile + "» 203.0.113.10:27015");
  EXPECT_EQ(rows[2][3], "'-203.0.113.7") << "what the player's checker sent, as text";

  // The list's own filters: failing only, and a target.
  auto failing = readCSV(
      httpRequest(service.port(), "GET", "/support/export/reports.csv?failing=1", "", {signIn})
          .Body);
  EXPECT_EQ(failing.size(), 4u);
  auto moscow = readCSV(httpRequest(service.port(), "GET",
                                    "/support/export/reports.csv?target=203.0.113.20", "", {signIn})
                            .Body);
  ASSERT_EQ(moscow.size(), 2u);
  EXPECT_EQ(moscow[1][7], "0");
  EXPECT_EQ(
      httpRequest(service.port(), "GET", "/support/export/reports.csv?from=yesterday", "", {signIn})
          .Status,
      400);
  HTTPAnswer json =
      httpRequest(service.port(), "GET", "/support/export/reports.json?failing=1", "", {signIn});
  ASSERT_EQ(json.Status, 200);
  EXPECT_NE(json.Body.find("\"per_page\":10000,\"more\":false"), std::string::npos) << json.Body;

  // The page says what the downloads hold and links them with its filters.
  HTTPAnswer page = httpRequest(service.port(), "GET", "/support?failing=1", "", {signIn});
  EXPECT_NE(page.Body.find("href=\"/support/export/reports.csv?failing=1\""), std::string::npos);
  EXPECT_NE(page.Body.find("не больше 10000 отчётов"), std::string::npos);

  HTTPAnswer incidents =
      httpRequest(service.port(), "GET", "/support/export/incidents.csv", "", {signIn});
  ASSERT_EQ(incidents.Status, 200) << incidents.Body;
  auto incidentRows = readCSV(incidents.Body);
  ASSERT_GE(incidentRows.size(), 3u) << incidents.Body;
  bool named = false;
  for (const auto& row : incidentRows) {
    ASSERT_EQ(row.size(), incidentRows[0].size()) << incidents.Body;
    for (const std::string& field : row)
      ASSERT_TRUE(field.empty() || std::string("=+-@\t\r").find(field[0]) == std::string::npos)
          << field;
    named = named || (row[0] == "target" && row[3] == "'" + kHostile);
  }
  EXPECT_TRUE(named) << incidents.Body;
  HTTPAnswer incidentsJSON =
      httpRequest(service.port(), "GET", "/support/export/incidents.json", "", {signIn});
  EXPECT_EQ(incidentsJSON.Status, 200);
  EXPECT_EQ(incidentsJSON.Headers["content-disposition"],
            "attachment; filename=\"quorvel-incidents.json\"");
}

}  // namespace
}  // namespace reportsvc
