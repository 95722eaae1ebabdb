#include "main_operations.h"

#include "build_settings.h"

namespace checker {

CheckOperations realOperations() {
  CheckOperations ops;
  // Each unit joins its operations here as it lands.
  ops.loadServers = [] {
    return Result<std::vector<ServerEntry>>{{}, Error::make("server list not available")};
  };
  ops.checkUpdate = [](ConsoleOutput&) { return false; };
  ops.getExternalIP = [] { return std::string("неизвестен"); };
  ops.checkServer = [](ConsoleOutput&, const Deadline&, const srv& target) {
    ServerCheck check;
    check.Name = target.Name;
    check.Host = target.Host;
    check.Port = target.Port;
    return check;
  };
  ops.sendReport = [](const Report&) {
    return Result<ReportReceipt>{{}, Error::make("report service not available")};
  };
  ops.updateReport = [](const std::string&, const Report&) {};
  return ops;
}

}  // namespace checker
