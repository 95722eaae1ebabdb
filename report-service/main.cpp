// quorvel-report-service: settings, start, signals, shutdown.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/version.h"
#include "http/api.h"
#include "http/client_address.h"
#include "http/create_limit.h"
#include "http/network_budget.h"
#include "http/server.h"
#include "http/support_auth.h"
#include "ip_owners_files.h"
#include "listed_hosts.h"
#include "log.h"
#include "management_endpoints.h"
#include "return_tracer.h"
#include "server_list.h"
#include "settings.h"
#include "storage/backup.h"
#include "storage/storage.h"

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the process's exit status: 2 when the database is not SQLite, 1 when the copy failed, 0
// when it was written. The path is what follows the prefix, so "sqlite:/data/r.db" copies
// /data/r.db.
int runBackup(const reportsvc::Settings& settings, const std::string& destination) {
  constexpr std::string_view kSQLite = "sqlite:";
  if (settings.DatabaseURL.rfind(kSQLite, 0) != 0) {
    std::fprintf(
        stderr,
        "quorvel-report-service: backup copies SQLite databases; for PostgreSQL use pg_dump\n");
    return 2;
  }
  if (auto error =
          reportsvc::backupSQLite(settings.DatabaseURL.substr(kSQLite.size()), destination)) {
    std::fprintf(stderr, "quorvel-report-service: %s\n", error.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "backup written to %s\n", destination.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace reportsvc;
  // Everything this service writes (the database holds players' addresses)
  // is for its own user only.
  umask(077);
  // Writing to a connection the other side has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseSettings(args, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, which keeps it apart from one set to an empty text.
    if (!value) return std::nullopt;
    return std::string(value);
  });
  if (parsed.Err) {
    std::fprintf(stderr, "quorvel-report-service: %s\n", parsed.Err.text().c_str());
    return 2;
  }
  if (parsed.Value.What == Command::Help) {
    std::fputs(settingsHelp().c_str(), stdout);
    return 0;
  }
  if (parsed.Value.What == Command::Version) {
    std::printf("quorvel-report-service %s\n", checker::kVersion);
    return 0;
  }
  // A reference into parsed, which lives until main returns.
  const Settings& settings = parsed.Value.Values;
  // A backup needs only the database URL and the destination, so it leaves before the checks of
  // the data folder, proxies and password.
  if (parsed.Value.What == Command::Backup)
    return runBackup(settings, parsed.Value.BackupDestination);

  for (const std::string& warning : parsed.Value.Warnings) logLine("warning: " + warning);
  if (settings.ProviderPrefixes.empty() && settings.ProviderASNs.empty())
    logLine(
        "warning: neither --provider-prefixes nor --provider-asns is set: a route that ends in "
        "the provider's own network is told apart from transit only with them");

  struct stat info {};
  if (stat(settings.DataDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    logLine("--data: " + settings.DataDir + " is not a folder");
    return 1;
  }

  // A wrong setting ends with status 2, as a failed parse does; a missing folder, an unreadable
  // password file or a database that does not open ends with 1.
  auto trusted = TrustedProxies::parse(settings.TrustedProxies);
  if (trusted.Err) {
    logLine("--trusted-proxies: " + trusted.Err.text());
    return 2;
  }

  // Stays empty when no password file is given, which is how the Api learns that the support pages
  // are off.
  std::optional<std::string> password;
  if (settings.SupportPasswordFile.empty()) {
    logLine("support pages are off: no --support-password-file given");
  } else {
    auto read = readSupportPassword(settings.SupportPasswordFile);
    if (read.Err) {
      logLine(read.Err.text());
      return 1;
    }
    password = std::move(read.Value);
    logLine("support pages are on");
  }

  // Every worker of both pools may call the storage at once, and retention
  // runs beside them.
  // The return traces' threads too, when there are any.
  const ReturnTracerSettings traceSettings{
      settings.ReturnTraceIntervalSeconds * 1000,
      TraceAskLimits{std::chrono::seconds(3),
                     std::chrono::seconds(settings.ReturnTraceTimeoutSeconds)}};
  // With 8 workers, 4 page workers and no endpoints file this is 8 + 4 + 1 = 13; an endpoints file
  // adds traceSettings.Asks. A new kind of thread that calls the storage has to be counted here
  // too.
  const std::size_t storageThreads =
      static_cast<std::size_t>(settings.Workers) + static_cast<std::size_t>(settings.PageWorkers) +
      1 + (settings.ManagementEndpointsFile.empty() ? 0 : traceSettings.Asks);
  // Opened before the tracer and the Api, which take references to it; locals are destroyed in
  // reverse order, so it also outlives them.
  auto storage = openStorage(settings.DatabaseURL, storageThreads);
  if (storage.Err) {
    logLine("cannot open the database: " + storage.Err.text());
    return 1;
  }

  ServerListFile servers(settings.DataDir + "/servers.json",
                         [](const std::string& line) { logLine(line); });
  servers.reload(true);
  IPOwnerFiles owners(settings.IPOwnerFiles, [](const std::string& line) { logLine(line); });
  owners.load();
  CreateLimiter limiter(CreateLimits{
      settings.CreateLimit, settings.CreateLimitNetwork, settings.CreateBudget,
      static_cast<std::int64_t>(networkShareOf(static_cast<std::uint64_t>(settings.CreateBudget),
                                               settings.NetworkSharePercent, 1))});
  // The responders' management endpoints, beside the server list and
  // reloaded with it; a file that does not read stops the start.
  std::unique_ptr<ManagementEndpointsFile> endpoints;
  // Declared after endpoints so that it is destroyed first: its callback reads endpoints.
  std::unique_ptr<ReturnTracer> returnTraces;
  if (!settings.ManagementEndpointsFile.empty()) {
    std::string path = settings.ManagementEndpointsFile;
    // A relative path is taken from the data folder: "endpoints.json" under /data becomes
    // /data/endpoints.json.
    if (path.front() != '/') path = settings.DataDir + "/" + path;
    // systemd sets this variable for a service that is given credentials. Without it the empty
    // text is passed on, and the owner and mode of every key file are checked.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    endpoints = std::make_unique<ManagementEndpointsFile>(
        path, credentials ? credentials : "", [](const std::string& line) { logLine(line); });
    // Only here does a bad file end the process; the hooks below ignore the returned error, and
    // the last good endpoints stay in use.
    if (endpoints->reload(true)) return 1;
    returnTraces = std::make_unique<ReturnTracer>(
        *storage.Value, [&endpoints] { return endpoints->current(); }, traceSettings, nowMs,
        [](const std::string& line) { logLine(line); });
  }
  Api api(settings, *storage.Value, servers, limiter, std::move(password), nowMs,
          [](const std::string& line) { logLine(line); });
  if (returnTraces) api.useReturnTraces(returnTraces.get());
  if (!settings.IPOwnerFiles.empty()) api.useOwners(&owners);
  // The listed names are resolved again whenever the list is read anew (a
  // changed file, SIGHUP), each lookup given up after 2 s.
  ListedHosts listedHosts(resolveWithSystem, std::chrono::seconds(2),
                          [](const std::string& line) { logLine(line); });
  // The list last handed to the resolver. Keeping the pointer also keeps that text alive, so a
  // later list cannot get the same address and pass for unchanged.
  std::shared_ptr<const std::string> listResolved = servers.body();
  std::mutex listResolvedMutex;  // the timer and the signal hook may run on two threads
  listedHosts.refresh(listedHostNames(*listResolved));
  api.useListedHosts(&listedHosts);
  // Compares shared pointers, not texts, so the check is cheap. With force the names are resolved
  // again even if the list is the same, which picks up changed DNS answers.
  auto resolveChangedList = [&](bool force) {
    std::shared_ptr<const std::string> body = servers.body();
    std::lock_guard lock(listResolvedMutex);
    if (!force && body == listResolved) return;
    listResolved = body;
    listedHosts.refresh(listedHostNames(*body));
  };

  Storage& store = *storage.Value;
  ServerHooks hooks;
  // The server list is read before resolveChangedList, which takes its names from servers.body();
  // the other way round it would resolve the old list. The hooks capture main's locals by
  // reference, so they must not be called after main returns.
  hooks.Reload = [&] {
    servers.reload(true);
    if (endpoints) endpoints->reload(true);
    owners.reloadInBackground(true);
    resolveChangedList(true);
  };
  // The same steps in the same order without force, so files that have not changed are not read
  // again.
  hooks.Periodic = [&] {
    servers.reload(false);
    if (endpoints) endpoints->reload(false);
    owners.reloadInBackground(false);
    resolveChangedList(false);
  };
  hooks.Retention = [&, days = settings.RetentionDays] {
    // With 7 days the cutoff lies 7 * 24 * 3600 * 1000 = 604,800,000 ms before now.
    std::int64_t cutoff = nowMs() - days * 24 * 3600 * 1000;
    auto deleted = store.deleteCreatedBefore(cutoff);
    if (deleted.Err) {
      logLine("retention: " + deleted.Err.text());
    } else {
      // Also when nothing went: the line shows that retention ran.
      logLine("retention: deleted " + std::to_string(deleted.Value) + " reports older than " +
              std::to_string(days) + " days");
    }
  };
  return runServer(settings, api, trusted.Value, hooks);
}
