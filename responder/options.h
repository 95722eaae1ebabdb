// Command line and key loading of the probe responder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace responder {

// The environment variable that may carry the shared key. The key never
// comes from the command line: other users can read a process's arguments.
inline constexpr const char* kKeyEnvironmentVariable = "QUORVEL_RESPONDER_KEY";
// The checker's key is a 32-character text whose own bytes key the HMAC.
inline constexpr std::size_t kKeySize = 32;

struct Options {
  std::vector<std::uint16_t> Ports;        // each served over TCP and UDP
  std::vector<std::string> BindAddresses;  // numeric IPv4 or IPv6 addresses
  std::string KeyFile;                     // empty: take the key from the environment
  double UDPRate = 20;                     // answers per second per source prefix
  double UDPBurst = 40;                    // bucket size per source prefix
  std::size_t UDPPrefixes = 65536;         // prefixes tracked at most
  int LifetimeSeconds = 5;                 // a TCP connection is closed this long after accept
  std::size_t MaxConnections = 1024;       // open TCP connections at most
  // Open TCP connections at most from one source /24 (IPv4) or /64 (IPv6);
  // parseOptions makes it an eighth of MaxConnections unless given.
  std::size_t ConnectionsPerSource = 0;
  // The quality stream, limited apart from the handshake: its answers are
  // no larger than its requests, so these bound work, not amplification.
  // The default rate carries 8 streams at the fastest a server list may ask
  // (100 a second) from one /24 or /64, with a burst for their jitter.
  double QualityRate = 800;            // answers per second per source prefix
  double QualityBurst = 200;           // bucket size per source prefix
  std::size_t QualitySessions = 4096;  // streams tracked at once
  // The management listener (return traces), off while ManagementPort is 0.
  std::uint16_t ManagementPort = 0;
  std::string ManagementBind = "0.0.0.0";
  std::string ManagementKeyFile;     // required with ManagementPort; never the handshake key
  int TraceDeadlineSeconds = 20;     // one trace at most
  std::size_t MaxTraces = 2;         // traces running at once
  std::size_t TracesPerNetwork = 6;  // traces started per destination /24 per minute
  // Lets the documentation ranges (192.0.2/24, 198.51.100/24, 203.0.113/24)
  // be traced to: for tests in network namespaces only.
  bool AllowDocumentationTargets = false;
  bool Help = false;
  bool Version = false;  // --version: print the responder's version and exit
};

// Parses argv[1..]. The error text names the offending option but never
// echoes a value that could be a secret.
checker::Result<Options> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usageText();

// Reads the shared key from options.KeyFile, or else from the environment
// variable through getEnvironment. The key file must be a regular file of
// ours or root's that group and others can neither read nor write (unless it
// lies in systemd's $CREDENTIALS_DIRECTORY); no more than a key and a line
// break of it are read. One trailing line break is dropped. The key must be
// exactly kKeySize bytes. Error texts never contain the key or any part of
// it, and copies made on the way are wiped.
checker::Result<std::string> loadKey(
    const Options& options,
    const std::function<std::optional<std::string>(const char*)>& getEnvironment);

// Reads the management key from options.ManagementKeyFile under the rules
// of the key file above (exactly kKeySize bytes, only its owner may read
// or write it). It is never taken from the environment.
checker::Result<std::string> loadManagementKey(
    const Options& options,
    const std::function<std::optional<std::string>(const char*)>& getEnvironment);

}  // namespace responder
