// Every route the service answers, in one table: what handles it, where it
// runs, the label its requests are counted under and whether it needs the
// support sign-in. A request's target is looked up here once.
#pragma once

#include <string_view>

namespace reportsvc {

enum class RouteName {
  Servers,
  Version,
  Health,
  CreateReport,
  UpdateReport,
  DownloadList,
  Download,
  ReportPage,
  SupportList,
  Incidents,
  IncidentsJSON,
  SupportReports,
  SupportReport,
  ExportReportsCSV,
  ExportReportsJSON,
  ExportIncidentsCSV,
  ExportIncidentsJSON,
  Metrics,
  UnknownAPI,  // under /api/: a JSON 404
  Unknown,     // anything else: the HTML 404
};

// Where a request is answered.
enum class RunsOn {
  // Answered on the network thread: no storage, no rendering.
  NetworkThread,
  // The worker pool shared by uploads, support and the rest.
  Workers,
  // Public report pages: anyone may ask for them and a large report makes
  // them the most expensive answers, so a pool of their own keeps a flood of
  // them from holding up uploads or support.
  PageWorkers,
};

struct Route {
  RouteName Name;
  std::string_view Path;    // the whole path, or its fixed start when Prefix
  bool Prefix;              // what follows Path is the route's key, token, file or ID
  std::string_view Method;  // the one method it answers (405 otherwise); empty: any
  RunsOn Pool;
  // The metrics label: keys, tokens and file names left out, so no request
  // can add a series.
  std::string_view Label;
  bool SignIn;  // behind the support sign-in
};

// The route of a request target (path and query, as sent). Never fails: a
// path no route names gets UnknownAPI or Unknown. The query plays no part.
const Route& findRoute(std::string_view target);

// The target's path with the query cut off.
std::string_view pathOf(std::string_view target);

// What follows the route's fixed start in path: the key, token, file name
// or ID; empty for a route of one exact path.
std::string_view routeRest(const Route& route, std::string_view path);

}  // namespace reportsvc
