#pragma once
// The service's API in process, on a SQLite file in a temporary folder, with
// the test's clock and a one-target server list (Main, 203.0.113.10:27015);
// what it logs is kept. For tests that need the API's answers without a
// running service.
#include <fstream>
#include <memory>
#include <string>

#include "http/api.h"
#include "http/create_limit.h"
#include "server_list.h"
#include "service_process.h"
#include "settings.h"
#include "storage/storage.h"

namespace reportsvc::testing {

class ApiOnSQLite {
 public:
  // Starts the API with settings (their data folder and public address are
  // set here) and create limits; an empty text when it is up, else why not.
  std::string open(Settings settings, const CreateLimits& limits, const std::string& password) {
    if (Dir.path().empty()) return "no temporary folder";
    const std::string servers = Dir.path() + "/servers.json";
    std::ofstream(servers) << R"([{"name":"Main","host":"203.0.113.10","ports":[27015]}])";
    settings.DataDir = Dir.path();
    settings.PublicURL = "http://reports.example.test";
    Config = settings;
    auto storage = openSQLiteStorage(Dir.path() + "/reports.db");
    if (storage.Err) return storage.Err.text();
    Store = std::move(storage.Value);
    servers_ = std::make_unique<ServerListFile>(servers, [](const std::string&) {});
    servers_->reload(true);
    limiter_ = std::make_unique<CreateLimiter>(limits);
    api_ = std::make_unique<Api>(
        Config, *Store, *servers_, *limiter_, password, [this] { return Now; },
        [this](const std::string& line) { Log += line + "\n"; });
    return {};
  }

  Response handle(const Request& request) { return api_->handle(request); }

  TempDir Dir;
  Settings Config;
  std::unique_ptr<Storage> Store;
  std::int64_t Now = 1'773'480'000'000;  // 2026-03-14 09:20 UTC
  std::string Log;

 private:
  std::unique_ptr<ServerListFile> servers_;
  std::unique_ptr<CreateLimiter> limiter_;
  std::unique_ptr<Api> api_;
};

}  // namespace reportsvc::testing
