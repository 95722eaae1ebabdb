/*
 * Answers the service's HTTP requests: report uploads, player report pages, downloads, and the
 * support pages with their JSON and CSV forms. handle times and counts each request and dispatch
 * checks the method, then the support sign-in, and only then calls the handler. A report is stored
 * as the bytes received and read again whenever it is shown, and its verdicts are computed at that
 * moment by diagnosisOf from the current network facts. Storage errors leave through
 * storageFailure, which logs the detail and answers with a general text. JSON bodies built here
 * pass through jsonResponse and HTML through pageResponse, so escaping and headers stay in one
 * place.
 */
#include "http/api.h"

#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/version.h"
#include "diagnosis/incidents.h"
#include "diagnosis/metrics.h"
#include "diagnosis/network_of.h"
#include "diagnosis/peer_comparison.h"
#include "diagnosis/quality_verdict.h"
#include "diagnosis/return_routes.h"
#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "http/document_limits.h"
#include "http/error_status.h"
#include "http/export_csv.h"
#include "http/incidents_json.h"
#include "http/report_json.h"
#include "http/support_auth.h"
#include "http/support_reports_json.h"
#include "http/support_search.h"
#include "pages/pages.h"
#include "storage/identifiers.h"

namespace reportsvc {
namespace {

// The comparison across players in a failing verdict covers the last hour.
constexpr std::int64_t kPeerWindowMs = 60 * 60 * 1000;
// Draws of ID, key and token before creation gives up; only a draw that collides with a stored
// report uses up another.
constexpr int kCreateAttempts = 8;
// A pass sends one update per target as it finishes; 64 at once, then two a
// second.
constexpr std::int64_t kUpdateBurst = 64;
constexpr std::int64_t kUpdateRefillMs = 500;

// <, > and & as JSON escapes, so an answer shown as HTML by mistake stays
// inert. In JSON they can stand only inside strings, where the escape
// means the same character.
std::string inertInHTML(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Takes a finished JSON document. The escaping applies to the whole body, so it must not be used
// for other formats, where these escapes would change the content.
Response jsonResponse(int status, std::string body) {
  Response response;
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = inertInHTML(std::move(body));
  return response;
}

// A JSON object of text members, through RapidJSON's writer.
std::string jsonObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  json.StartObject();
  for (const auto& [key, value] : members) {
    // Lengths are passed because a string_view need not end in a NUL; the writer also escapes
    // quotes and control characters in the values.
    json.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    json.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

Response apiError(int status, std::string_view text) {
  return jsonResponse(status, jsonObject({{"error", text}}));
}

// The pages' policy with the hash of their one script: nothing else runs,
// an injected script no more than before.
const std::string& pageContentSecurityPolicy() {
  // Built once, on first use, and shared by all threads; C++ makes the initialisation of a
  // function's static thread-safe. This relies on the script staying the same while the process
  // runs.
  static const std::string policy = [] {
    const std::string_view script = localTimeScript();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL. The 32
    // bytes of SHA-256 give 44 characters, well within the room for the largest digest.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    // The browser hashes the exact text between the script tags, so the page has to carry
    // localTimeScript() byte for byte, or its script will not run.
    return std::string(kPageContentSecurityPolicy) + "; script-src 'sha256-" +
           std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written)) +
           "'";
  }();
  return policy;
}

// Leaves the status at the default of Response, and does no escaping.
Response textResponse(std::string contentType, std::string body) {
  Response response;
  response.ContentType = std::move(contentType);
  response.Body = std::move(body);
  return response;
}

// An answer saved as a file by the browser, never shown or cached.
Response asDownload(Response response, const char* fileName) {
  // The name goes between the quotes as it is, so it has to be free of quotes and line breaks; the
  // callers pass fixed names.
  response.Headers.push_back(
      {"Content-Disposition", std::string("attachment; filename=\"") + fileName + "\""});
  response.Headers.push_back({"Cache-Control", "no-store"});
  response.Headers.push_back({"X-Content-Type-Options", "nosniff"});
  return response;
}

// Sets the header list as a whole. A caller that needs another header, such as Retry-After, adds
// it to the returned response.
Response pageResponse(int status, std::string body) {
  Response response;
  response.Status = status;
  response.ContentType = "text/html; charset=utf-8";
  response.Body = std::move(body);
  // The pages hold players' addresses: no caches, no framing, no scripts.
  response.Headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"X-Frame-Options", "DENY"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Content-Security-Policy", pageContentSecurityPolicy()}};
  return response;
}

Response messagePage(int status, std::string_view title, std::string_view message) {
  return pageResponse(status, renderMessagePage(title, message));
}

// The wait is in whole seconds, as Retry-After takes it; callers that hold milliseconds round up
// first.
Response tooMany(std::string_view why, std::int64_t retryAfterSeconds) {
  Response response = apiError(429, std::string(why) + "; try again later");
  response.Headers.push_back({"Retry-After", std::to_string(retryAfterSeconds)});
  return response;
}

// Maps the limiter's own reason to the label under which the refusal is counted. Whatever is not
// named here counts as the overall minute limit.
Limit createLimit(CreateLimiter::Which which) {
  switch (which) {
    case CreateLimiter::Which::Address:
      return Limit::CreatesAddress;
    case CreateLimiter::Which::Network:
      return Limit::CreatesNetwork;
    case CreateLimiter::Which::MinuteNetworkShare:
      return Limit::CreatesMinuteNetworkShare;
    default:
      return Limit::CreatesMinute;
  }
}

// HTTP requires a 405 answer to name the allowed methods in Allow.
Response methodNotAllowed(std::string_view allowed) {
  Response response = apiError(405, "method not allowed");
  response.Headers.push_back({"Allow", std::string(allowed)});
  return response;
}

// The value of one query parameter, percent-decoded ('+' as space).
std::string queryValue(std::string_view query, std::string_view name) {
  // Returns the first pair with this name that has an '='. A bare name is passed over, so
  // "player&player=1" gives "1". An absent parameter and an empty value both give an empty string.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Without an '=' this is npos, and substr(0, npos) is the whole pair, so the next test can
    // still compare the name.
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string value;
    std::string_view raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        // Two hex digits must follow, otherwise the '%' stays as typed: "a%20b+c" becomes "a b c",
        // while "100%" is kept unchanged.
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && checker::hexDigitValue(raw[i + 1]) >= 0 &&
                 checker::hexDigitValue(raw[i + 2]) >= 0) {
        // The first digit is the high half of the byte: "%41" is 4 * 16 + 1 = 65, the letter A.
        value += static_cast<char>(checker::hexDigitValue(raw[i + 1]) * 16 +
                                   checker::hexDigitValue(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return {};
}

// Text from a request header made fit for one log line: printable ASCII
// only, at most 128 bytes.
std::string logSafe(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 128)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A space is replaced too, since 0x20 is below 0x21. The result is one word that cannot end
    // the field or line it stands in: a b" becomes a?b?.
    out += byte < 0x21 || byte >= 0x7f || c == '"' || c == '\\' ? '?' : c;
  }
  return out;
}

// An uploaded document, read and held to what a checker makes; or the
// answer that refuses it.
struct UploadedReport {
  // Meaningful only when Refused is empty; callers test that first.
  checker::Report Value;
  std::optional<Response> Refused;
};

// Both refusals take their status from the kind of the error. The limits are checked on the parsed
// report, so they run only after the reader has accepted the text.
UploadedReport readUploadedReport(const std::string& body, std::int64_t maxTargets) {
  UploadedReport uploaded;
  auto report = checker::readReport(body);
  if (report.Err) {
    uploaded.Refused =
        apiError(httpStatus(report.Err.kind()), "not a report: " + report.Err.text());
  } else if (auto error = checkDocumentLimits(report.Value, maxTargets)) {
    uploaded.Refused =
        apiError(httpStatus(error.kind()), "not a report a checker makes: " + error.text());
  } else {
    uploaded.Value = std::move(report.Value);
  }
  return uploaded;
}

ReportMeta metaOf(const StoredReport& stored) {
  return ReportMeta{stored.ID, stored.CreatedMs, stored.UpdatedMs};
}

// What was read back from the store was checked when it was stored: failing
// now, it is the store's fault, whatever the reader calls it.
checker::Error storedDocumentFailure(const checker::Error& error) {
  return checker::Error::make(checker::ErrorKind::Internal, "stored document: " + error.text());
}

}  // namespace

// The update key and the page token each give access to a report on their own, so the log gets a
// placeholder instead. Other paths are cut to 200 bytes, and the query is left out because pathOf
// ends before it.
std::string loggedPath(std::string_view target) {
  const std::string_view path = pathOf(target);
  const Route& route = findRoute(path);
  std::string shown;
  if (route.Name == RouteName::UpdateReport) {
    shown = std::string(route.Path) + "<key>";
  } else if (route.Name == RouteName::ReportPage) {
    shown = std::string(route.Path) + "<token>";
  } else {
    shown = std::string(path.substr(0, 200));
  }
  std::string out;
  for (char c : shown) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Escapes what could break the log line: a space, byte 0x20, becomes "%20" from its halves 2
    // and 0. A '%' already in the path stays, so an encoded path is logged as it was sent.
    if (byte < 0x21 || byte >= 0x7f || c == '"' || c == '\\') {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps references to the settings, storage, server list and limiter, which must outlive this
// object. The owner table, listed hosts and return tracer are not set here, and the methods test
// for each before using it.
Api::Api(const Settings& settings, Storage& storage, ServerListFile& servers,
         CreateLimiter& limiter, std::optional<std::string> supportPassword, Clock clock, Log log)
    : settings_(settings),
      storage_(storage),
      servers_(servers),
      limiter_(limiter),
      supportPassword_(std::move(supportPassword)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      // Checked when the settings were read.
      providerPrefixes_(AddressBlocks::parse(settings.ProviderPrefixes).Value),
      updates_(kUpdateBurst, kUpdateRefillMs),
      downloads_(settings.DataDir + "/downloads") {}

// A snapshot for one piece of work. The owner table is held by shared pointer, so it stays alive
// for as long as the facts do.
NetworkFacts Api::networkFacts() const {
  NetworkFacts facts;
  facts.ProviderBlocks = providerPrefixes_;
  facts.ProviderASNs = settings_.ProviderASNs;
  if (owners_) facts.Owners = owners_->table();
  if (listedHosts_) facts.Listed = listedHosts_->current();
  return facts;
}

IncidentSettings Api::incidentSettings(std::vector<checker::ServerEntry> servers) const {
  IncidentSettings window;
  // Minutes to milliseconds: a setting of 15 gives 900,000.
  window.WindowMs = settings_.IncidentWindowMinutes * 60 * 1000;
  window.MinPlayers = settings_.IncidentPlayers;
  window.Servers = std::move(servers);
  const NetworkFacts facts = networkFacts();
  window.Owners = facts.Owners;
  window.ProviderBlocks = facts.ProviderBlocks;
  window.ProviderASNs = facts.ProviderASNs;
  return window;
}

// Judges the report first and asks the storage only if some target fails or lags, so a report
// without such targets costs no query here. Both comparisons then work on the same rows and the
// same moment.
ReportDiagnosis Api::diagnosisOf(const StoredReport& stored, const checker::Report& report) const {
  const NetworkFacts facts = networkFacts();
  ReportDiagnosis diagnosis = diagnoseReport(report, facts);
  // The targets the players' view is added to: the failing ones and the
  // lagging ones.
  auto compared = [](const TargetVerdict& verdict) {
    // Quality is absent for a target whose stream was not judged, so it is tested before its kind
    // is read.
    return failingKind(verdict.Kind) || (verdict.Quality && lagKind(verdict.Quality->Kind));
  };
  bool any = false;
  for (const TargetVerdict& verdict : diagnosis.Targets) any |= compared(verdict);
  if (!any) return diagnosis;
  const std::int64_t now = clock_();
  // Only those targets' rows: each by the index on its target, so a view
  // costs what those targets saw in the window, not what everyone sent.
  std::vector<TargetSummary> rows;
  // The views point into report.Servers, which outlives the set. A target listed twice in the
  // report is read once; otherwise its rows would be added twice.
  std::set<std::pair<std::string_view, std::int64_t>> read;
  for (std::size_t i = 0; i < diagnosis.Targets.size() && i < report.Servers.size(); ++i) {
    const checker::ServerCheck& check = report.Servers[i];
    // The order of the tests matters: a target enters the set only when it is to be compared.
    if (!compared(diagnosis.Targets[i]) || !read.emplace(check.Host, check.Port).second) continue;
    auto found = storage_.targetOutcomesSince(check.Host, check.Port, now - kPeerWindowMs);
    // The verdicts stand without the comparison when the rows cannot be read.
    if (found.Err) {
      log_("comparison across players left out: " + found.Err.text());
      // Leaves before either comparison is added, so rows read for only some of the targets are
      // never used.
      return diagnosis;
    }
    rows.insert(rows.end(), std::make_move_iterator(found.Value.begin()),
                std::make_move_iterator(found.Value.end()));
  }
  addPeerComparisons(diagnosis, report, rows, stored.ClientAddress, now, kPeerWindowMs,
                     facts.Owners.get());
  addQualityPeers(diagnosis, report, rows, stored.ClientAddress, now, kPeerWindowMs,
                  facts.Owners.get());
  return diagnosis;
}

// Writes the return paths into options, so the caller's object changes. Unlike the comparison
// across players, return routes that cannot be read fail the page as a whole.
checker::Result<std::string> Api::reportPageHTML(const StoredReport& stored,
                                                 const checker::Report& report,
                                                 ReportPageOptions& options) {
  const ReportDiagnosis diagnosis = diagnosisOf(stored, report);
  auto returns = readReturnPaths(storage_, stored, report, diagnosis, networkFacts());
  if (returns.Err) return {{}, returns.Err};
  options.Returns = std::move(returns.Value);
  return {renderReportPage(metaOf(stored), report, diagnosis, options), checker::Error::none()};
}

// Measured with the steady clock, which a change of the system time does not move. The count uses
// the route's label, not the path, so keys and tokens in paths do not become metric names.
Response Api::handle(const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  // A route already matched for this request is used again; otherwise it is looked up here.
  const Route& route = request.Matched ? *request.Matched : findRoute(request.Target);
  Response response = dispatch(request, route);
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  serviceMetrics_.countRequest(route.Label, response.Status, taken.count());
  return response;
}

Response Api::dispatch(const Request& request, const Route& route) {
  std::string_view target = request.Target;
  const std::string_view path = pathOf(target);
  // The extra 1 skips the '?'. For "/r/x?player=1" the path is 4 characters and the query starts
  // at index 5. The size test avoids a start past the end, which would throw.
  const std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  const std::string_view rest = routeRest(route, path);

  // A route with an empty method takes any method and leaves the check to nobody else.
  if (!route.Method.empty() && request.Method != route.Method)
    return methodNotAllowed(route.Method);
  std::string who;
  if (route.SignIn) {
    // This is the one place where support access is checked; the handlers below rely on it. It
    // also fills who for the view log, which stays empty on routes without sign-in.
    if (auto refused = supportRefusal(request, who)) return std::move(*refused);
  }
  switch (route.Name) {
    case RouteName::Servers:
      return servers(request);
    case RouteName::Version:
      return version(request);
    case RouteName::Health:
      return health(request);
    case RouteName::CreateReport:
      return createReport(request);
    case RouteName::UpdateReport:
      return updateReport(request, rest);
    case RouteName::DownloadList:
      return downloadList();
    case RouteName::Download:
      return download(request, rest);
    case RouteName::ReportPage:
      return reportPage(request, rest, query);
    case RouteName::SupportList:
      return supportList(request, who, query, false);
    case RouteName::Incidents:
      return incidents(request, who, false);
    case RouteName::IncidentsJSON:
      return incidents(request, who, true);
    case RouteName::ExportReportsCSV:
      return exportReports(request, who, query, true);
    case RouteName::ExportReportsJSON:
      return exportReports(request, who, query, false);
    case RouteName::ExportIncidentsCSV:
      // json stays false for the exports, because the last argument chooses the format.
      return incidents(request, who, false, Export::CSV);
    case RouteName::ExportIncidentsJSON:
      return incidents(request, who, false, Export::JSON);
    case RouteName::SupportReports:
      return supportList(request, who, query, true);
    case RouteName::SupportReport:
      return supportReport(request, who, rest);
    case RouteName::Metrics:
      return metrics(request, who);
    case RouteName::UnknownAPI:
      return apiError(404, "no such endpoint");
    case RouteName::Unknown:
      break;
  }
  return messagePage(404, "Not found", "There is nothing at this address.");
}

Response Api::servers(const Request&) {
  // The file as it is: it was read as a server list when it was loaded.
  Response response;
  response.ContentType = "application/json";
  // Sent without the escaping of jsonResponse, so clients get exactly the bytes of the file.
  response.Body = *servers_.body();
  return response;
}

Response Api::version(const Request&) {
  return jsonResponse(200, jsonObject({{"version", settings_.CheckerVersion}}));
}

Response Api::health(const Request&) {
  // The condition holds when the ping returned an error. The caller learns only that the storage
  // is unreachable; the detail goes to the log.
  if (checker::Error error = storage_.ping()) {
    serviceMetrics_.countStorageError();
    log_("health check: storage unreachable: " + error.text());
    return jsonResponse(503, "{\"status\":\"storage unreachable\"}");
  }
  return jsonResponse(200, "{\"status\":\"ok\"}");
}

// The common way out for failures of the storage and of documents read from it. page chooses
// between an HTML page and a JSON error, and neither repeats the error's text.
Response Api::storageFailure(const checker::Error& error, bool page) {
  const int status = httpStatus(error.kind());
  serviceMetrics_.countStorageError();
  log_("storage failure: " + error.text());
  if (page) return messagePage(status, "Error", "The report storage failed; try again later.");
  return apiError(status, "storage failure");
}

Response Api::createReport(const Request& request) {
  // The document is checked before the limiter is asked, so an upload that is not a report never
  // reaches admit.
  auto report = readUploadedReport(request.Body, settings_.MaxTargets);
  if (report.Refused) return std::move(*report.Refused);
  std::int64_t now = clock_();
  if (auto refused = limiter_.admit(request.ClientAddress, now); refused.RetryAfterSeconds > 0) {
    serviceMetrics_.countRefusal(createLimit(refused.Limit));
    return tooMany(refused.Reason, refused.RetryAfterSeconds);
  }
  NewReport created;
  // Stored as received, not written out again from the parsed form, so members the reader does not
  // know are kept.
  created.Document = request.Body;
  created.ClientAddress = request.ClientAddress;
  created.ClientNetwork = networkOf(request.ClientAddress);
  created.CreatedMs = now;
  created.Targets = summariseTargets(report.Value);

  // Only ID, key hash and token change between attempts; the document, client and summary rows
  // were set once above.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto id = makeReportID();
    auto key = makeSecretToken();
    auto token = makeSecretToken();
    // Reports the first of the three that failed, in the order they were drawn.
    if (id.Err || key.Err || token.Err)
      return storageFailure(id.Err ? id.Err : key.Err ? key.Err : token.Err, false);
    created.ID = id.Value;
    // The storage gets only the hash. The key itself appears once, in the answer below, and
    // updateReport finds the report by hashing the key it is given. The token is stored as it is,
    // because the support list builds links from it.
    created.KeyHash = sha256Hex(key.Value);
    created.Token = token.Value;
    auto outcome = storage_.create(created);
    if (outcome.Err) return storageFailure(outcome.Err, false);
    // A collision draws all three values again, not just the ID.
    if (outcome.Value == CreateOutcome::Duplicate) continue;
    // Counted after the report is stored, so failed and refused uploads are not included.
    ++reportsReceived_;
    // The address this request came from, never the document's player_ip.
    if (returnTraces_) returnTraces_->offer(id.Value, "", request.ClientAddress, report.Value);
    const std::string url = settings_.PublicURL + "/r/" + token.Value;
    return jsonResponse(200, jsonObject({{"id", id.Value}, {"key", key.Value}, {"url", url}}));
  }
  return storageFailure(checker::Error::make("no free report ID after several draws"), false);
}

Response Api::updateReport(const Request& request, std::string_view key) {
  // A cheap test of the form before the body is parsed or anything is hashed. The answer is the
  // same as for a well-formed key that no report has.
  if (!looksLikeSecretToken(key)) return apiError(404, "no report has this key");
  auto report = readUploadedReport(request.Body, settings_.MaxTargets);
  if (report.Refused) return std::move(*report.Refused);
  const std::string keyHash = sha256Hex(key);
  const std::int64_t now = clock_();
  // Only asks how long to wait; the update is taken from the allowance further down, after the
  // storage has found the key.
  if (std::int64_t waitMs = updates_.waitMs(keyHash, now)) {
    serviceMetrics_.countRefusal(Limit::UpdatesKey);
    // Rounds up to whole seconds: 1 ms becomes 1 and 1500 ms becomes 2. Rounding down could tell
    // the client to retry at once and be refused again.
    return tooMany("too many updates of this report", (waitMs + 999) / 1000);
  }
  auto updated = storage_.update(keyHash, request.Body, now, summariseTargets(report.Value));
  if (updated.Err) return storageFailure(updated.Err, false);
  // No error but a false value means the hash matched no report.
  if (!updated.Value) return apiError(404, "no report has this key");
  // Counted once the key is known to exist, so made-up keys hold no memory.
  updates_.take(keyHash, now);
  // Here the report is named by its key hash and the ID is left empty, the reverse of the call in
  // createReport.
  if (returnTraces_) returnTraces_->offer("", keyHash, request.ClientAddress, report.Value);
  Response response;
  response.Status = 200;
  return response;
}

Response Api::downloadList() {
  auto listed = downloads_.list();
  // Logged but not counted as a storage error, since the downloads are files in the data directory
  // and not part of the report storage.
  if (listed.Err) {
    log_("downloads: " + listed.Err.text());
    return apiError(httpStatus(listed.Err.kind()), "cannot list the downloads");
  }
  return jsonResponse(200, downloadListJSON(listed.Value));
}

Response Api::download(const Request&, std::string_view name) {
  DownloadFile file = openDownload(settings_.DataDir + "/downloads", name);
  // openDownload decides which names are served; a negative descriptor means no file. The name
  // enters the header below only after a file was opened by it.
  if (file.fd() < 0) return messagePage(404, "Not found", "There is no such download.");
  Response response;
  response.Status = 200;
  response.ContentType = "application/octet-stream";
  response.Headers.push_back(
      {"Content-Disposition", "attachment; filename=\"" + std::string(name) + "\""});
  // Moves the open file into the response, which then owns it.
  response.File = std::move(file);
  return response;
}

Response Api::reportPage(const Request&, std::string_view token, std::string_view query) {
  // Every miss looks the same, so a walk learns nothing.
  auto notFound = [] {
    return messagePage(404, "Report not found",
                       "There is no report at this link. It may have expired.");
  };
  if (!looksLikeSecretToken(token)) return notFound();
  auto stored = storage_.findByToken(token);
  if (stored.Err) return storageFailure(stored.Err, true);
  if (!stored.Value) return notFound();
  // From here on the report exists, so a failure is reported as an error and not as a missing
  // report.
  auto report = checker::readReport(stored.Value->Document);
  if (report.Err) return storageFailure(storedDocumentFailure(report.Err), true);
  ReportPageOptions options;
  // The player's address is shown only on request, with exactly "player=1"; any other value leaves
  // it out.
  options.WithPlayerAddress = queryValue(query, "player") == "1";
  auto page = reportPageHTML(*stored.Value, report.Value, options);
  if (page.Err) return storageFailure(page.Err, true);
  return pageResponse(200, std::move(page.Value));
}

// An empty result means access is granted and who is set; otherwise the result is the answer to
// send. The steps run in a fixed order: a name given with the request, whether a password is set,
// the lock, and last the password.
std::optional<Response> Api::supportRefusal(const Request& request, std::string& who) {
  if (!request.TrustedUser.empty()) {
    // The name ends up in log lines, so it is reduced to printable characters first.
    who = logSafe(request.TrustedUser);
    return std::nullopt;
  }
  // Comes after the test for a named user, who can therefore use the support pages even when no
  // password is set.
  if (!supportPassword_)
    return messagePage(404, "Support pages are off",
                       "The support pages are off: no support password is set.");
  const std::int64_t now = clock_();
  // Tested before the password, so while the lock lasts even the right password is refused.
  // Otherwise the answers would still tell a guesser which try was right.
  if (std::int64_t wait = signIns_.lockedSeconds(request.ClientAddress, now)) {
    serviceMetrics_.countRefusal(Limit::SignInsNetwork);
    Response response = messagePage(429, "Too many sign-ins",
                                    "Too many wrong passwords from this network; try again later.");
    response.Headers.push_back({"Retry-After", std::to_string(wait)});
    return response;
  }
  if (!checkBasicAuth(request.Authorization, *supportPassword_)) {
    // A request without credentials is a browser asking for the dialog.
    if (!request.Authorization.empty()) {
      signIns_.failed(request.ClientAddress, now);
      log_("support sign-in failed from " + request.ClientAddress);
    }
    Response response =
        messagePage(401, "Sign-in needed", "The support pages need the support password.");
    // This header makes a browser show its password dialog; with the 401 status alone it would
    // only show the page.
    response.Headers.push_back({"WWW-Authenticate", "Basic realm=\"support\", charset=\"UTF-8\""});
    return response;
  }
  // The password is shared, so the log can say how someone signed in but not who it was.
  who = "password";
  return std::nullopt;
}

// who comes from supportRefusal, so it is either passed through logSafe or the fixed word
// "password". Text typed by a user should not be put into what.
void Api::logSupportView(const Request& request, const std::string& who, const std::string& what) {
  log_("support view: user " + who + " from " + request.ClientAddress + ": " + what);
}

Response Api::incidents(const Request& request, const std::string& who, bool json,
                        Export exported) {
  // Written before the incidents are read, so an attempt that then fails is in the log as well.
  logSupportView(request, who,
                 exported == Export::CSV    ? "incidents export (CSV)"
                 : exported == Export::JSON ? "incidents export (JSON)"
                 : json                     ? "incidents (JSON)"
                                            : "incidents");
  auto list = checker::readServerList(*servers_.body());
  auto found = currentIncidents(storage_, incidentSettings(list.Value), clock_());
  // The exports are opened from a page in the browser, so their failure is shown as a page; only
  // the JSON endpoint gets a JSON error.
  if (found.Err) return storageFailure(found.Err, !json);
  if (json) return jsonResponse(200, incidentsJSON(found.Value));
  if (exported == Export::JSON)
    return asDownload(jsonResponse(200, incidentsJSON(found.Value)), "quorvel-incidents.json");
  if (exported == Export::CSV)
    return asDownload(
        textResponse("text/csv; charset=utf-8", incidentsCSV(found.Value, list.Value)),
        "quorvel-incidents.csv");
  IncidentsPageNotes notes;
  // Set only when neither prefixes nor AS numbers are configured; either one is enough to know the
  // provider's network.
  notes.NoProviderNetwork = settings_.ProviderPrefixes.empty() && settings_.ProviderASNs.empty();
  notes.Servers = std::move(list.Value);
  return pageResponse(200, renderIncidentsPage(found.Value, notes));
}

// One report with its verdicts for support tools, by the ID the player
// reads out.
Response Api::supportReport(const Request& request, const std::string& who,
                            std::string_view typed) {
  // Wraps each answer of this method, the errors included, so a cache keeps neither a report nor a
  // "no report" that may soon be untrue.
  auto noStore = [](Response response) {
    response.Headers.push_back({"Cache-Control", "no-store"});
    return response;
  };
  // Brings a typed ID to its stored form; an empty result means the text cannot be an ID, which is
  // answered with 400 and not 404.
  const std::string id = normaliseReportID(typed);
  if (id.empty()) return noStore(apiError(400, "not a report ID"));
  auto stored = storage_.findByID(id);
  if (stored.Err) return noStore(storageFailure(stored.Err, false));
  if (!stored.Value) return noStore(apiError(404, "no report has this ID"));
  auto report = checker::readReport(stored.Value->Document);
  if (report.Err) return noStore(storageFailure(storedDocumentFailure(report.Err), false));
  // Logs the stored ID and not the typed text, and only after the report was found and read.
  logSupportView(request, who, "report " + stored.Value->ID + " (JSON)");
  const ReportDiagnosis diagnosis = diagnosisOf(*stored.Value, report.Value);
  auto returns = readReturnPaths(storage_, *stored.Value, report.Value, diagnosis, networkFacts());
  if (returns.Err) return noStore(storageFailure(returns.Err, false));
  auto body = supportReportJSON(*stored.Value, report.Value, diagnosis, returns.Value);
  if (body.Err) return noStore(storageFailure(body.Err, false));
  return noStore(jsonResponse(200, std::move(body.Value)));
}

// Behind the support password like the pages: the figures name the
// provider's hosts and the routers on the way to them.
Response Api::metrics(const Request& request, const std::string& who) {
  logSupportView(request, who, "metrics");
  const auto body = servers_.body();
  auto list = checker::readServerList(*body);
  // The query is passed as a callback together with the list text and the time, which leaves it to
  // metricsIncidents_ whether the storage is asked.
  auto found = metricsIncidents_.get(*body, clock_(), [&] {
    return currentIncidents(storage_, incidentSettings(list.Value), clock_());
  });
  if (found.Err) return storageFailure(found.Err, false);
  Response response;
  response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  response.Body = metricsText(reportsReceived_.load(), found.Value, list.Value) +
                  serviceMetrics_.text(checker::kVersion);
  // Added only when return tracing is set up; otherwise these figures are absent and not zero.
  if (returnTraces_) response.Body += returnTraceMetrics(returnTraces_->counters());
  return response;
}

// The reports of the same client network (its /16 or /48) in the day up to
// now, oldest first, at most kTimelineReports of the newest.
std::optional<Response> Api::fillTimeline(const StoredReport& shown, ReportPageOptions& options) {
  constexpr std::int64_t kTimelineReports = 48;
  // Set before the early return, so the page has its timeline section even when the client address
  // gives no network.
  options.ShowTimeline = true;
  options.TimelineNetwork = networkOf(shown.ClientAddress);
  if (options.TimelineNetwork.empty()) return std::nullopt;
  ReportSearch search;
  search.ClientNetwork = options.TimelineNetwork;
  // 24 hours are 86,400,000 ms, which fits an int before it is subtracted from the 64-bit time.
  search.FromMs = clock_() - 24 * 3600 * 1000;
  search.Limit = kTimelineReports;
  auto found = storage_.search(search);
  if (found.Err) return storageFailure(found.Err, true);
  // The search returns the newest first, so walking backwards gives the oldest first.
  for (auto it = found.Value.rbegin(); it != found.Value.rend(); ++it) {
    auto report = checker::readReport(it->Document);
    // One document that does not read is left out of the timeline; it does not cost the page of
    // the report being shown.
    if (report.Err) continue;
    TimelineReport entry;
    entry.ID = it->ID;
    entry.CreatedMs = it->CreatedMs;
    // Marks the report the page is about among its neighbours.
    entry.Self = it->ID == shown.ID;
    for (const auto& check : report.Value.Servers)
      entry.Targets.push_back(
          {"«" + check.Name + "» " + check.Host + ":" + std::to_string(check.Port),
           check.failed()});
    options.Timeline.push_back(std::move(entry));
  }
  return std::nullopt;
}

std::vector<ReportListing> Api::listingsOf(const std::vector<StoredReport>& found) const {
  // Taken once for all rows, so they are named from the same table, and held here so the raw
  // pointer passed below stays valid. Without a table that pointer is null.
  const std::shared_ptr<const IPOwnerTable> owners = owners_ ? owners_->table() : nullptr;
  std::vector<ReportListing> rows;
  rows.reserve(found.size());
  for (const StoredReport& stored : found) {
    ReportListing row;
    row.Meta = metaOf(stored);
    row.Token = stored.Token;
    row.ClientAddress = stored.ClientAddress;
    auto report = checker::readReport(stored.Document);
    row.PlayerIP = report.Value.PlayerIP;
    row.Targets = static_cast<std::int64_t>(report.Value.Servers.size());
    for (const auto& check : report.Value.Servers) {
      const std::string named =
          "«" + check.Name + "» " + check.Host + ":" + std::to_string(check.Port);
      // Failing and lagging are judged apart, so one target can stand in both lists.
      if (check.failed()) {
        ++row.FailedTargets;
        row.FailingTargets.push_back(named);
      }
      // As the summary rows judge it: the kind needs no route.
      if (check.Quality && lagKind(judgeQuality(*check.Quality, {}).Kind))
        row.LaggingTargets.push_back(named);
    }
    // Named by the address the report came from, not by the PlayerIP the document states.
    row.PlayerNetwork = ownerNetworkOf(stored.ClientAddress, owners.get());
    rows.push_back(std::move(row));
  }
  return rows;
}

// The support list as a download: the same filters as the page, newest
// first, at most kExportRows reports (the page says so).
Response Api::exportReports(const Request& request, const std::string& who, std::string_view query,
                            bool csv) {
  SupportSearch search =
      readSupportSearch([&](std::string_view name) { return queryValue(query, name); });
  if (!search.Error.empty()) return apiError(400, "bad filter: " + search.Error);
  // An export starts at the first match whatever page the query names.
  search.Search.Offset = 0;
  // One row more than is exported, only to learn whether the limit cut anything off.
  search.Search.Limit = kExportRows + 1;
  auto listed = storage_.search(search.Search);
  if (listed.Err) return storageFailure(listed.Err, false);
  std::vector<StoredReport> found = std::move(listed.Value);
  const bool more = static_cast<std::int64_t>(found.size()) > kExportRows;
  // Drops the extra row before the log line counts the reports and the rows are built.
  if (more) found.resize(static_cast<std::size_t>(kExportRows));
  logSupportView(request, who,
                 std::string("report list export (") + (csv ? "CSV" : "JSON") + "), " +
                     std::to_string(found.size()) + " reports");
  const std::vector<ReportListing> rows = listingsOf(found);
  if (!csv)
    return asDownload(
        jsonResponse(200, supportReportsJSON(rows, 1, kExportRows, more, settings_.PublicURL)),
        "quorvel-reports.json");
  return asDownload(
      textResponse("text/csv; charset=utf-8", supportReportsCSV(rows, settings_.PublicURL)),
      "quorvel-reports.csv");
}

// The list of /support and /support/api/reports: the same filters, one page
// of 50, newest first. An ID alone that names a report opens it on the page.
Response Api::supportList(const Request& request, const std::string& who, std::string_view query,
                          bool json) {
  const SupportSearch search =
      readSupportSearch([&](std::string_view name) { return queryValue(query, name); });
  // For JSON a bad filter is an error. The page is still shown, with the message and an empty
  // list, so the filter can be corrected.
  if (json && !search.Error.empty()) return apiError(400, "bad filter: " + search.Error);
  SupportPage page;
  // The filters go back to the page as they were read, so the form keeps what was typed.
  page.Query = search.ID;
  page.Address = search.Address;
  page.Network = search.Network;
  page.Target = search.Target;
  page.From = search.From;
  page.To = search.To;
  page.FailingOnly = search.FailingOnly;
  page.LagOnly = search.LagOnly;
  page.Filtered = search.Filtered || !search.ID.empty();
  page.Error = search.Error;
  page.Page = search.Page;
  // Applies to an ID with no other filter, and only on the page; JSON always answers with a list.
  // An ID that names no report falls through to the search below.
  if (!json && !search.Filtered && !search.Search.ID.empty()) {
    auto stored = storage_.findByID(search.Search.ID);
    if (stored.Err) return storageFailure(stored.Err, true);
    if (stored.Value) {
      auto report = checker::readReport(stored.Value->Document);
      if (report.Err) return storageFailure(storedDocumentFailure(report.Err), true);
      logSupportView(request, who, "report " + stored.Value->ID);
      ReportPageOptions options;
      options.WithPlayerAddress = queryValue(query, "player") == "1";
      // IDs are our own letters and digits.
      const std::string self = "?id=" + stored.Value->ID;
      // A link that starts with '?' keeps the current path and replaces the query, so both links
      // lead back to this report, with and without the address.
      options.WithAddressLink = self + "&player=1";
      options.WithoutAddressLink = self;
      // A value here is a failure to send in place of the page; an empty result means the timeline
      // was filled.
      if (auto failure = fillTimeline(*stored.Value, options)) return std::move(*failure);
      auto html = reportPageHTML(*stored.Value, report.Value, options);
      if (html.Err) return storageFailure(html.Err, true);
      return pageResponse(200, std::move(html.Value));
    }
  }
  std::vector<StoredReport> found;
  // A refused filter never reaches the storage, so the list stays empty.
  if (search.Error.empty()) {
    auto listed = storage_.search(search.Search);
    if (listed.Err) return storageFailure(listed.Err, !json);
    found = std::move(listed.Value);
  }
  // A row beyond the page size only shows that a next page exists; it is cut before anything is
  // logged or listed.
  const bool more = static_cast<std::int64_t>(found.size()) > kSupportPageSize;
  if (more) found.resize(static_cast<std::size_t>(kSupportPageSize));
  // Tells a typed ID that found nothing from a filter that matched nothing.
  page.Searched = !search.ID.empty() && found.empty() && !search.Filtered;
  std::string shown = page.Filtered ? "report list" : "latest reports";
  if (json) shown += " (JSON)";
  if (search.Page > 1) shown += " page " + std::to_string(search.Page);
  if (!search.Error.empty()) shown += " (refused filter)";
  // After the cut, so the log names exactly the reports this answer shows.
  for (const StoredReport& stored : found) shown += " " + stored.ID;
  logSupportView(request, who, shown);
  page.Latest = listingsOf(found);
  if (json) {
    Response response = jsonResponse(
        200,
        supportReportsJSON(page.Latest, search.Page, kSupportPageSize, more, settings_.PublicURL));
    response.Headers.push_back({"Cache-Control", "no-store"});
    return response;
  }
  if (search.Page > 1) page.PreviousQuery = supportSearchQuery(search, search.Page - 1);
  // On page 2 without filters the query for page 1 can come out empty, which would read as no
  // previous page. "page=1" keeps the link.
  if (page.PreviousQuery.empty() && search.Page > 1) page.PreviousQuery = "page=1";
  if (more) page.NextQuery = supportSearchQuery(search, search.Page + 1);
  // Built for page 1 because an export covers the matches from the start, whichever page is open.
  page.ExportQuery = supportSearchQuery(search, 1);
  page.ExportRows = kExportRows;
  return pageResponse(200, renderSupportPage(page));
}

}  // namespace reportsvc
