// What the service answers, free of any network code: the checker's API,
// the downloads, the pages and the health check. The HTTP server turns
// each request into a Request and writes back the Response.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/address_blocks.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/incidents.h"
#include "formats/records.h"
#include "http/create_limit.h"
#include "http/download_index.h"
#include "http/downloads.h"
#include "http/incidents_cache.h"
#include "http/routes.h"
#include "http/service_metrics.h"
#include "http/sign_in_guard.h"
#include "http/token_buckets.h"
#include "ip_owners_files.h"
#include "listed_hosts.h"
#include "pages/pages.h"
#include "return_tracer.h"
#include "server_list.h"
#include "settings.h"
#include "storage/storage.h"

namespace reportsvc {

struct Request {
  std::string Method;
  std::string Target;  // path and query, as sent
  std::string Body;
  std::string ClientAddress;
  std::string Authorization;
  // The user a trusted reverse proxy signed in (--trusted-user-header); the
  // server fills it only for a peer in --trusted-proxies.
  std::string TrustedUser;
  // The route of Target, when the server looked it up already; handle()
  // looks it up itself otherwise.
  const Route* Matched = nullptr;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  DownloadFile File;  // when it holds a descriptor, the body is the file
};

// The path for the request log: the route with any key or token replaced,
// no query, and every byte outside printable ASCII escaped.
std::string loggedPath(std::string_view target);

class Api {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix milliseconds
  using Log = std::function<void(const std::string&)>;

  // supportPassword: nullopt turns the /support pages off.
  Api(const Settings& settings, Storage& storage, ServerListFile& servers, CreateLimiter& limiter,
      std::optional<std::string> supportPassword, Clock clock, Log log);

  // Answers the request and counts it in the service's metrics.
  Response handle(const Request& request);

  // The owner tables the verdicts name networks by; without them no owners
  // are shown. Set before the server starts; the files outlive the Api.
  void useOwners(const IPOwnerFiles* owners) { owners_ = owners; }
  // The addresses of the listed host names, which tell the target among a
  // route's hops. Set before the server starts; they outlive the Api.
  void useListedHosts(const ListedHosts* hosts) { listedHosts_ = hosts; }
  // Where a stored report's failing targets are handed over for a trace
  // back to the address it came from; without it none is asked for. Set
  // before the server starts; it outlives the Api.
  void useReturnTraces(ReturnTracer* tracer) { returnTraces_ = tracer; }

  // Where the server adds what only it knows (the worker queue).
  ServiceMetrics& serviceMetrics() { return serviceMetrics_; }

 private:
  Response dispatch(const Request& request, const Route& route);
  Response servers(const Request& request);
  Response version(const Request& request);
  Response createReport(const Request& request);
  Response updateReport(const Request& request, std::string_view key);
  Response download(const Request& request, std::string_view name);
  Response downloadList();
  Response reportPage(const Request& request, std::string_view token, std::string_view query);
  // The support views; who is the signed-in user for the audit line.
  Response supportList(const Request& request, const std::string& who, std::string_view query,
                       bool json);
  Response health(const Request& request);
  enum class Export { None, CSV, JSON };
  Response incidents(const Request& request, const std::string& who, bool json,
                     Export exported = Export::None);
  Response exportReports(const Request& request, const std::string& who, std::string_view query,
                         bool csv);
  std::vector<ReportListing> listingsOf(const std::vector<StoredReport>& found) const;
  std::optional<Response> fillTimeline(const StoredReport& shown, ReportPageOptions& options);
  Response supportReport(const Request& request, const std::string& who, std::string_view id);
  Response metrics(const Request& request, const std::string& who);
  // nullopt when the request may see the support pages, with who set to the
  // user a trusted proxy named or "password"; the refusal otherwise.
  std::optional<Response> supportRefusal(const Request& request, std::string& who);
  // The audit line of a support view: who saw what, from where.
  void logSupportView(const Request& request, const std::string& who, const std::string& what);
  Response storageFailure(const checker::Error& error, bool page);
  // The page with the report's routes back; a storage failure when they
  // cannot be read.
  checker::Result<std::string> reportPageHTML(const StoredReport& stored,
                                              const checker::Report& report,
                                              ReportPageOptions& options);
  // What the verdicts know about networks now (the owner table in service).
  NetworkFacts networkFacts() const;
  // The incident window of the settings over the listed servers.
  IncidentSettings incidentSettings(std::vector<checker::ServerEntry> servers) const;
  // The verdicts of a stored report with the comparison across players of
  // the last hour in each failing one: what the report page and the support
  // JSON both show.
  ReportDiagnosis diagnosisOf(const StoredReport& stored, const checker::Report& report) const;

  const Settings& settings_;
  Storage& storage_;
  ServerListFile& servers_;
  CreateLimiter& limiter_;
  std::optional<std::string> supportPassword_;
  Clock clock_;
  Log log_;
  AddressBlocks providerPrefixes_;
  const IPOwnerFiles* owners_ = nullptr;
  const ListedHosts* listedHosts_ = nullptr;
  ReturnTracer* returnTraces_ = nullptr;
  // Updates per report key (by the key's hash): a pass sends one per target.
  TokenBuckets updates_;
  SignInGuard signIns_;
  std::atomic<std::int64_t> reportsReceived_{0};
  ServiceMetrics serviceMetrics_;
  DownloadIndex downloads_;
  IncidentsCache metricsIncidents_;
};

}  // namespace reportsvc
