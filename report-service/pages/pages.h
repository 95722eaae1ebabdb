// The pages support staff and players read, rendered on the server from
// mustache templates. Every text that came from a report is escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "diagnosis/incidents.h"
#include "diagnosis/return_routes.h"
#include "formats/records.h"
#include "pages/page_data.h"

namespace reportsvc {

// The Content-Security-Policy to send with every page: the pages need no
// script and nothing from elsewhere (inline styles only), so an injected
// element could neither run nor load anything.
// Scripts: only the pages' own one (its hash is added to the policy), which
// writes the viewer's local time beside each UTC time.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// The script of every page: it finds <time datetime> elements and adds the
// time in the browser's own zone after each; without it the UTC text stands.
std::string_view localTimeScript();

// What the pages show about a stored report besides its document.
struct ReportMeta {
  std::string ID;
  std::int64_t CreatedMs = 0;  // Unix time in milliseconds
  std::int64_t UpdatedMs = 0;
};

// GET /r/<token>: the whole report as a person reads it: the verdicts of
// diagnoseReport with their evidence and a drawing of each route first, the
// full tables below.
// The text for a provider's ticket shows the player's address only when
// staff ask for it (WithPlayerAddress); the links switch between the two.
// One report of the player's network in the day before a report, for the
// timeline support sees beside it: each target's pass or fail.
struct TimelineReport {
  std::string ID;
  std::int64_t CreatedMs = 0;
  bool Self = false;                                  // the report the page shows
  std::vector<std::pair<std::string, bool>> Targets;  // "«Name» host:port", failed
};

struct ReportPageOptions {
  bool WithPlayerAddress = false;
  // Support views only: the network's reports of the last day, oldest
  // first (the public page never shows other reports).
  bool ShowTimeline = false;
  std::string TimelineNetwork;
  std::vector<TimelineReport> Timeline;
  // The route back of each target, in the report's order
  // (diagnosis/return_routes.h); a failing target past its end says its
  // route back was not traced.
  std::vector<TargetReturn> Returns;
  std::string WithAddressLink = "?player=1";
  std::string WithoutAddressLink = "?";
};
std::string renderReportPage(const ReportMeta& meta, const checker::Report& report,
                             const ReportDiagnosis& diagnosis,
                             const ReportPageOptions& options = {});

// One row of the support page's list of latest reports.
struct ReportListing {
  ReportMeta Meta;
  std::string Token;  // the row links to /r/<Token>
  std::string PlayerIP;
  std::int64_t Targets = 0;
  std::int64_t FailedTargets = 0;
  std::string ClientAddress;  // where it came from
  // The owner (AS) of ClientAddress when the owner tables know it, else its
  // /16 or /48.
  std::string PlayerNetwork;
  // "«Name» host:port" of each failed target, in the report's order.
  std::vector<std::string> FailingTargets;
  // The same of each target whose quality verdict is lag (lagKind).
  std::vector<std::string> LaggingTargets;
};

// GET /support: the search by ID and the latest reports.
struct SupportPage {
  std::string Query;      // the ID searched for, as typed
  bool Searched = false;  // a search was made and found nothing
  std::vector<ReportListing> Latest;
  // The list's filters as typed, and why one was refused.
  std::string Address, Network, Target, From, To;
  bool FailingOnly = false;
  bool LagOnly = false;
  bool Filtered = false;
  std::string Error;
  std::int64_t Page = 1;
  std::string PreviousQuery, NextQuery;  // empty when there is no such page
  // The filters of this list for its downloads, and their row cap.
  std::string ExportQuery;
  std::int64_t ExportRows = 0;
};
std::string renderSupportPage(const SupportPage& page);

// GET /support/incidents: the window's likely incidents first, then each
// target's failures and the hops where its failing routes end.
// What the page says about the service's own settings.
struct IncidentsPageNotes {
  // Neither provider prefixes nor AS numbers are set: a route that ends in
  // the provider's own network cannot be told from one that ends in transit.
  bool NoProviderNetwork = false;
  // The server list: targets are named by their server's name.
  std::vector<checker::ServerEntry> Servers;
};
std::string renderIncidentsPage(const Incidents& incidents, const IncidentsPageNotes& notes = {});

// A short page for answers without a report (404, 401, 5xx).
std::string renderMessagePage(std::string_view title, std::string_view message);

// The data each page's template is rendered with: the tests render it with
// kainjow mustache too, to hold the compiled templates to a fresh parse.
// The report page's data points into meta, report and diagnosis, which must
// outlive it.
PageData reportPageData(const ReportMeta& meta, const checker::Report& report,
                        const ReportDiagnosis& diagnosis, const ReportPageOptions& options = {});
PageData supportPageData(const SupportPage& page);
PageData incidentsPageData(const Incidents& incidents, const IncidentsPageNotes& notes = {});
PageData messagePageData(std::string_view title, std::string_view message);

}  // namespace reportsvc
