// The service's settings: command line first, then QUORVEL_* environment,
// then defaults; checked once at start so a bad value stops the service
// before it listens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace reportsvc {

using checker::Error;
using checker::ErrorKind;
using checker::Result;

struct Settings {
  std::string DataDir;
  std::string ListenHost;
  std::uint16_t ListenPort = 0;
  std::string PublicURL;  // no trailing slash
  std::string DatabaseURL;
  std::string Version;
  std::string SupportPasswordFile;
  std::size_t MaxBody = 1024 * 1024;
  std::int64_t RetentionDays = 30;
  std::string TLSCert;
  std::string TLSKey;
  // Peers whose X-Forwarded-For is believed: addresses or CIDR blocks.
  std::vector<std::string> TrustedProxies;
  // Report creates per client address per hour; 0 turns the limit off.
  std::int64_t CreateLimit = 60;
  std::int64_t HeaderTimeoutSeconds = 10;
  std::int64_t BodyTimeoutSeconds = 30;
  int Threads = 4;
  // The hosting provider's own address blocks: a route that ends there ends
  // in the provider's network (checked at start; see AddressBlocks::parse).
  std::string ProviderPrefixes;
  // The incident views look back this far, and count a hop as a likely
  // incident once routes of this many distinct players end there.
  std::int64_t IncidentWindowMinutes = 60;
  std::int64_t IncidentPlayers = 5;
};

// What the command line asked for.
enum class Command { Run, Help, Backup };

struct ParsedCommand {
  Command What = Command::Run;
  Settings Values;
  std::string BackupDestination;  // Command::Backup only
};

// Reads argv (without the program name) and the environment through getEnv
// (nullopt when a variable is unset). Errors name the setting at fault.
Result<ParsedCommand> parseSettings(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getEnv);

// The --help text.
std::string settingsHelp();

}  // namespace reportsvc
