// The service client: server list, version check, report create and update
// with the report service, and the public address from the echo services.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "formats/records.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace checker {

// Where the exchanges go. The program's values are fixed when it is built.
struct ServiceSettings {
  // The report service's base address: scheme and host, no trailing slash.
  std::string APIBase;
  // The two address-echo services, asked in this order.
  std::array<std::string, 2> EchoURLs;
};

// The settings compiled into the program.
ServiceSettings builtInServiceSettings();

inline constexpr std::chrono::seconds kListTimeout{5};
inline constexpr std::chrono::seconds kReportTimeout{10};
inline constexpr std::chrono::seconds kEchoTimeout{3};
// An echo answer longer than this is not an address.
inline constexpr std::size_t kEchoBodyLimit = 1024;
inline constexpr const char kUnknownAddress[] = "неизвестен";

// GET apiBase/api/servers within 5 s. An error when no answer arrived or the
// first JSON value of its body is not a whole server list (then the list is
// empty); a read failure after a whole first value does not count, one that
// cut it short is the error. The status code is not looked at.
Result<std::vector<ServerEntry>> loadServers(const ServiceSettings& settings);

// GET apiBase/api/version within 5 s. True when the service publishes a
// version other than ours: the update notice has then been printed to out.
// Read like the list (a whole first value counts whatever failed after it).
// Any failure counts as no other version, silently.
bool checkUpdate(const ServiceSettings& settings, platform::ConsoleOutput& out);

// The download link of the update notice for this platform's build.
std::string downloadLink(const ServiceSettings& settings);

// POST the report's JSON to apiBase/api/report within 10 s, redirects resent
// unchanged. Status 200: the receipt's fields that could be read, no error.
// Another status: the error "статус N". No answer: the HTTP client's error.
Result<ReportReceipt> sendReport(const ServiceSettings& settings, const Report& report);

// PUT the report's JSON to apiBase/api/report/KEY within 10 s (the key as
// one path segment), redirects resent unchanged. When no answer at all came
// back, the same request goes once more within the same 10 s; never after
// any answer. Reports nothing; a key "." or ".." sends nothing.
void updateReport(const ServiceSettings& settings, const std::string& key, const Report& report);

// The public address as the first echo service that gave one wrote it,
// trimmed; "неизвестен" when neither did. Each service gets 3 s.
std::string getExternalIP(const ServiceSettings& settings);

}  // namespace checker
