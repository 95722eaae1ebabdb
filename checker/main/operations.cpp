#include "main/operations.h"

#include <cstdint>
#include <span>

#include "build_settings.h"
#include "probes/probes.h"
#include "service/service.h"

namespace checker {

CheckOperations realOperations() {
  CheckOperations ops;
  ServiceSettings service = builtInServiceSettings();
  ops.loadServers = [service] { return loadServers(service); };
  ops.checkUpdate = [service](ConsoleOutput& out) { return checkUpdate(service, out); };
  ops.getExternalIP = [service] { return getExternalIP(service); };
  // The shared key is the setting's 32 characters as bytes, without the
  // terminating zero.
  std::span<const std::uint8_t> hmacKey(
      reinterpret_cast<const std::uint8_t*>(settings::kHmacSecret),
      sizeof settings::kHmacSecret - 1);
  ops.checkServer = [probes = realProbes(hmacKey)](ConsoleOutput& out, const Deadline& deadline,
                                                   const srv& target) {
    return checkServer(out, deadline, target, probes);
  };
  ops.sendReport = [service](const Report& report) { return sendReport(service, report); };
  ops.updateReport = [service](const std::string& key, const Report& report) {
    updateReport(service, key, report);
  };
  return ops;
}

}  // namespace checker
