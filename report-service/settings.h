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

#include "base/error.h"

namespace reportsvc {

using checker::Error;
using checker::ErrorKind;
using checker::Result;

// Half the processor's threads, at least 1.
int defaultNetworkThreads();

struct Settings {
  std::string DataDir;
  std::string ListenHost;
  std::uint16_t ListenPort = 0;
  std::string PublicURL;  // no trailing slash
  std::string DatabaseURL;
  // The published checker version GET /api/version answers with; the
  // service's own version is checker::kVersion (--version).
  std::string CheckerVersion;
  std::string SupportPasswordFile;
  std::size_t MaxBody = 1024 * 1024;
  std::int64_t RetentionDays = 30;
  std::string TLSCert;
  std::string TLSKey;
  // Peers whose X-Forwarded-For is believed: addresses or CIDR blocks.
  std::vector<std::string> TrustedProxies;
  // A header in which a trusted proxy names the user it signed in (single
  // sign-on); empty: none.
  std::string TrustedUserHeader;
  // Report creates one client address, and one /24 or /64, may make at once
  // (each refills in two days); creates per minute from everyone. 0 turns a
  // limit off. See http/create_limit.h for why these defaults.
  std::int64_t CreateLimit = 500;
  std::int64_t CreateLimitNetwork = 1000;
  std::int64_t CreateBudget = 600;
  // Targets allowed in one report document; more is refused with 400.
  std::int64_t MaxTargets = 1024;
  std::int64_t HeaderTimeoutSeconds = 10;
  std::int64_t BodyTimeoutSeconds = 30;
  // Network threads only read, parse and write; the work is the workers'.
  // Half the processor's threads leaves the rest to them: on 2 cores one
  // network thread took 8% more updates than four, with less CPU for each
  // and fewer hand-overs between threads (bench/RESULTS.md).
  int Threads = defaultNetworkThreads();
  // Storage calls and page rendering run on a pool of their own: this many
  // threads, this many requests waiting at most (more get 503 at once), and
  // a request not answered this long after it was handed over gets 503.
  // Updates wait on the disk's sync or the database's commit, and the more
  // of them wait at once, the more share one commit (bench/RESULTS.md); one
  // PostgreSQL connection per worker still lets five instances share a
  // server's default limit of 100.
  int Workers = 16;
  // Public report pages run on a pool of their own, so that views of
  // expensive reports wait for each other and never hold up the rest.
  std::int64_t PageWorkers = 2;
  std::int64_t WorkQueue = 256;
  std::int64_t WorkTimeoutSeconds = 5;
  // Simultaneous connections per client network (IPv4 /24, IPv6 /64;
  // trusted proxies exempt) and in all; past them a connection is closed at
  // once.
  std::int64_t ConnectionsPerNetwork = 64;
  std::int64_t MaxConnections = 10000;
  // Bytes of request bodies held at once across all connections; a body
  // that does not fit gets 503 with Retry-After.
  std::int64_t BodyMemory = 64 * 1024 * 1024;
  // Bytes of rendered answers held at once, each until its last byte is
  // written: a slow reader of a large page holds it that long.
  std::int64_t AnswerMemory = 64 * 1024 * 1024;
  // The most one client network (/24, /64) may hold of each budget every
  // network draws on (body and answer memory, the minute's creates, each
  // worker queue), in percent. A quarter leaves three quarters to everyone
  // else, and is still far above what an outage behind one carrier-grade
  // NAT /24 asks (see the README).
  std::int64_t NetworkSharePercent = 25;
  // An answer must be read at this rate (bytes a second) after its first
  // seconds, or the connection is cut with a reset; 0: no rate.
  std::int64_t MinSendRate = 16 * 1024;
  // The hosting provider's own address blocks: a route that ends there ends
  // in the provider's network (checked at start; see AddressBlocks::parse).
  std::string ProviderPrefixes;
  // The hosting provider's own AS numbers: addresses these networks own
  // (by the owner tables) count as the provider's, like its prefixes.
  std::vector<std::int64_t> ProviderASNs;
  // CSV tables of address ranges and the networks that own them.
  std::vector<std::string> IPOwnerFiles;
  // The incident views look back this far, and count a hop as a likely
  // incident once routes of this many distinct players end there.
  std::int64_t IncidentWindowMinutes = 60;
  std::int64_t IncidentPlayers = 5;
  // The file naming each game host's responder management endpoint and key;
  // empty: no return traces are asked for.
  std::string ManagementEndpointsFile;
  // One return trace per player network and target this often, across
  // every instance on one database; and the time one ask may take, from
  // its connect to the answer's last byte.
  std::int64_t ReturnTraceIntervalSeconds = 300;
  std::int64_t ReturnTraceTimeoutSeconds = 30;
};

// What the command line asked for.
enum class Command { Run, Help, Version, Backup };

struct ParsedCommand {
  Command What = Command::Run;
  Settings Values;
  std::string BackupDestination;  // Command::Backup only
  // Settings given in an old spelling that still works, for the log.
  std::vector<std::string> Warnings;
};

// Reads argv (without the program name) and the environment through getEnv
// (nullopt when a variable is unset). Errors name the setting at fault.
Result<ParsedCommand> parseSettings(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getEnv);

// The --help text.
std::string settingsHelp();

// The options as the manual lists them: name, argument, environment
// variable and help text, in --help's order.
struct OptionDescription {
  std::string_view Name;
  std::string_view Argument;
  std::string_view Env;
  std::string_view Help;
};
std::vector<OptionDescription> optionDescriptions();

}  // namespace reportsvc
