/*
 * Turns a request target into one entry of a constant table by a linear search in which the first
 * match wins. The query is cut off first, then each entry is compared either whole or by its fixed
 * start. Session::handle() keeps a pointer to the entry and picks the thread from its Pool, so
 * entries must live as long as the program.
 */
#include "http/routes.h"

#include <array>

namespace reportsvc {
namespace {

using enum RouteName;
using enum RunsOn;

// Looked up in this order: an exact path before a prefix that starts it
// ("/downloads/" before "/downloads/FILE", "/api/report" is exact).
constexpr std::array kRoutes = {
    Route{Servers, "/api/servers", false, "GET", NetworkThread, "/api/servers", false},
    Route{Version, "/api/version", false, "GET", NetworkThread, "/api/version", false},
    Route{Health, "/healthz", false, "GET", Workers, "/healthz", false},
    Route{CreateReport, "/api/report", false, "POST", Workers, "/api/report", false},
    Route{UpdateReport, "/api/report/", true, "PUT", Workers, "/api/report/:key", false},
    Route{DownloadList, "/downloads/", false, "GET", NetworkThread, "/downloads/", false},
    Route{Download, "/downloads/", true, "GET", NetworkThread, "/downloads/:file", false},
    Route{ReportPage, "/r/", true, "GET", PageWorkers, "/r/:token", false},
    Route{SupportList, "/support", false, "GET", Workers, "/support", true},
    Route{Incidents, "/support/incidents", false, "GET", Workers, "/support/incidents", true},
    Route{IncidentsJSON, "/support/api/incidents", false, "GET", Workers, "/support/api/incidents",
          true},
    Route{SupportReports, "/support/api/reports", false, "GET", Workers, "/support/api/reports",
          true},
    Route{SupportReport, "/support/api/reports/", true, "GET", Workers, "/support/api/reports/:id",
          true},
    Route{ExportReportsCSV, "/support/export/reports.csv", false, "GET", Workers,
          "/support/export/reports.csv", true},
    Route{ExportReportsJSON, "/support/export/reports.json", false, "GET", Workers,
          "/support/export/reports.json", true},
    Route{ExportIncidentsCSV, "/support/export/incidents.csv", false, "GET", Workers,
          "/support/export/incidents.csv", true},
    Route{ExportIncidentsJSON, "/support/export/incidents.json", false, "GET", Workers,
          "/support/export/incidents.json", true},
    Route{Metrics, "/metrics", false, "GET", Workers, "/metrics", true},
    Route{UnknownAPI, "/api/", true, "", Workers, "other", false},
};

// With Prefix set and an empty Path, routeRest() hands back the whole path.
constexpr Route kUnknown{Unknown, "", true, "", Workers, "other", false};

}  // namespace

std::string_view pathOf(std::string_view target) {
  // Without a '?' find() gives npos and the whole target is kept. The view points into the
  // caller's text.
  return target.substr(0, target.find('?'));
}

const Route& findRoute(std::string_view target) {
  const std::string_view path = pathOf(target);
  for (const Route& route : kRoutes) {
    // substr() clamps its length, so a path shorter than the prefix just compares unequal.
    // "/api/reports" fits neither "/api/report" nor "/api/report/" and ends at "/api/".
    const bool matches =
        route.Prefix ? path.substr(0, route.Path.size()) == route.Path : path == route.Path;
    if (matches) return route;
  }
  return kUnknown;
}

std::string_view routeRest(const Route& route, std::string_view path) {
  // substr() throws when its start lies past the end, hence the size check. Pass a path already
  // through pathOf(), or the query stays in the rest.
  if (!route.Prefix || path.size() < route.Path.size()) return {};
  return path.substr(route.Path.size());
}

}  // namespace reportsvc
