#include "main_operations.h"

#include <cstdint>
#include <span>

#include "build_settings.h"
#include "probes.h"

namespace checker {

CheckOperations realOperations() {
  CheckOperations ops;
  // Each unit joins its operations here as it lands.
  ops.loadServers = [] {
    return Result<std::vector<ServerEntry>>{{}, Error::make("server list not available")};
  };
  ops.checkUpdate = [](ConsoleOutput&) { return false; };
  ops.getExternalIP = [] { return std::string("неизвестен"); };
  // The shared key is the setting's 32 characters as bytes, without the
  // terminating zero.
  std::span<const std::uint8_t> hmacKey(
      reinterpret_cast<const std::uint8_t*>(settings::kHmacSecret),
      sizeof settings::kHmacSecret - 1);
  ops.checkServer = [probes = realProbes(hmacKey)](ConsoleOutput& out, const Deadline& deadline,
                                                   const srv& target) {
    return checkServer(out, deadline, target, probes);
  };
  ops.sendReport = [](const Report&) {
    return Result<ReportReceipt>{{}, Error::make("report service not available")};
  };
  ops.updateReport = [](const std::string&, const Report&) {};
  return ops;
}

}  // namespace checker
