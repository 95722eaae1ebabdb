// The route table against the README's list of what the service serves:
// every route there is in the table with the method, pool, metrics label and
// sign-in rule it must have, and the API answers each route by that rule.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api_on_sqlite.h"
#include "http/routes.h"

namespace reportsvc {
namespace {

struct Expected {
  RouteName Name;
  RunsOn Pool;
  const char* Label;
  bool SignIn;
};

// By the README's own spelling of each route.
const std::map<std::string, Expected>& expectedRoutes() {
  using enum RouteName;
  using enum RunsOn;
  static const std::map<std::string, Expected> routes = {
      {"GET /api/servers", {Servers, NetworkThread, "/api/servers", false}},
      {"GET /api/version", {Version, NetworkThread, "/api/version", false}},
      {"POST /api/report", {CreateReport, Workers, "/api/report", false}},
      {"PUT /api/report/KEY", {UpdateReport, Workers, "/api/report/:key", false}},
      {"GET /downloads/", {DownloadList, NetworkThread, "/downloads/", false}},
      {"GET /downloads/FILE", {Download, NetworkThread, "/downloads/:file", false}},
      {"GET /r/TOKEN", {ReportPage, PageWorkers, "/r/:token", false}},
      {"GET /support", {SupportList, Workers, "/support", true}},
      {"GET /support/api/reports", {SupportReports, Workers, "/support/api/reports", true}},
      {"GET /support/api/reports/ID", {SupportReport, Workers, "/support/api/reports/:id", true}},
      {"GET /support/incidents", {Incidents, Workers, "/support/incidents", true}},
      {"GET /support/api/incidents", {IncidentsJSON, Workers, "/support/api/incidents", true}},
      {"GET /support/export/reports.csv",
       {ExportReportsCSV, Workers, "/support/export/reports.csv", true}},
      {"GET /support/export/reports.json",
       {ExportReportsJSON, Workers, "/support/export/reports.json", true}},
      {"GET /support/export/incidents.csv",
       {ExportIncidentsCSV, Workers, "/support/export/incidents.csv", true}},
      {"GET /support/export/incidents.json",
       {ExportIncidentsJSON, Workers, "/support/export/incidents.json", true}},
      {"GET /metrics", {Metrics, Workers, "/metrics", true}},
      {"GET /healthz", {Health, Workers, "/healthz", false}},
  };
  return routes;
}

// "METHOD /path" of each row of the README's table of requests.
std::vector<std::string> readmeRoutes() {
  std::ifstream file(REPORT_SERVICE_README);
  std::vector<std::string> found;
  const std::regex row(R"(^\| `((GET|POST|PUT) /[^`]*)` \|)");
  std::string line;
  while (std::getline(file, line)) {
    std::smatch match;
    if (std::regex_search(line, match, row)) found.push_back(match[1]);
  }
  return found;
}

// The route's path with its placeholder (KEY, FILE, TOKEN, ID) filled in.
std::string samplePath(const std::string& spelled) {
  std::string path = spelled.substr(spelled.find(' ') + 1);
  for (const char* placeholder : {"KEY", "FILE", "TOKEN", "ID"}) {
    const std::string marker = std::string("/") + placeholder;
    if (path.size() > marker.size() && path.ends_with(marker))
      return path.substr(0, path.size() - marker.size() + 1) + "Sample_value-1";
  }
  return path;
}

TEST(RouteTable, EveryRouteOfTheReadmeIsInTheTable) {
  const std::vector<std::string> readme = readmeRoutes();
  ASSERT_FALSE(readme.empty()) << "no routes read from " << REPORT_SERVICE_README;
  std::map<std::string, bool> seen;
  for (const std::string& spelled : readme) {
    SCOPED_TRACE(spelled);
    auto expected = expectedRoutes().find(spelled);
    ASSERT_NE(expected, expectedRoutes().end()) << "a README route the test does not know";
    seen[spelled] = true;
    const std::string path = samplePath(spelled);
    for (const std::string& target : {path, path + "?page=2&id=x"}) {
      const Route& route = findRoute(target);
      EXPECT_EQ(route.Name, expected->second.Name) << target;
      EXPECT_EQ(route.Method, spelled.substr(0, spelled.find(' ')));
      EXPECT_EQ(route.Pool, expected->second.Pool);
      EXPECT_EQ(route.Label, expected->second.Label);
      EXPECT_EQ(route.SignIn, expected->second.SignIn);
    }
  }
  for (const auto& [spelled, expected] : expectedRoutes())
    EXPECT_TRUE(seen.count(spelled)) << spelled << " is served but missing from the README";
}

TEST(RouteTable, PathsNoRouteNamesAreOneLabel) {
  const struct {
    const char* Target;
    RouteName Name;
  } cases[] = {
      {"/api/servers2", RouteName::UnknownAPI},
      {"/api/", RouteName::UnknownAPI},
      {"/healthz/", RouteName::Unknown},
      {"/support/", RouteName::Unknown},
      {"/r", RouteName::Unknown},
      {"/etc/passwd", RouteName::Unknown},
      {"", RouteName::Unknown},
      {"?/api/servers", RouteName::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const Route& route = findRoute(c.Target);
    EXPECT_EQ(route.Name, c.Name);
    EXPECT_EQ(route.Label, "other");
    EXPECT_FALSE(route.SignIn);
    EXPECT_EQ(route.Pool, RunsOn::Workers);
  }
}

// Through the API: a wrong method is 405 naming the route's method before
// anything else; a sign-in route without the password is 401, and no other
// route asks for it.
TEST(RouteTable, TheApiAnswersEachRouteByItsRule) {
  testing::ApiOnSQLite api;
  ASSERT_EQ(api.open(Settings{}, CreateLimits{}, "a support password"), "");
  for (const auto& [spelled, expected] : expectedRoutes()) {
    SCOPED_TRACE(spelled);
    const std::string method = spelled.substr(0, spelled.find(' '));
    Request request;
    request.ClientAddress = "198.51.100.7";
    request.Target = samplePath(spelled);
    request.Method = method == "GET" ? "DELETE" : "GET";
    Response wrong = api.handle(request);
    EXPECT_EQ(wrong.Status, 405);
    bool allows = false;
    for (const auto& [name, value] : wrong.Headers) allows |= name == "Allow" && value == method;
    EXPECT_TRUE(allows);
    request.Method = method;
    EXPECT_EQ(api.handle(request).Status == 401, expected.SignIn);
  }
}

}  // namespace
}  // namespace reportsvc
