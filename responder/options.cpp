#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include <arpa/inet.h>

namespace responder {

namespace {

using checker::Error;
using checker::Result;

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

bool parsePositive(const std::string& text, double& out) {
  try {
    std::size_t used = 0;
    out = std::stod(text, &used);
    return used == text.size() && std::isfinite(out) && out > 0;
  } catch (...) {
    return false;
  }
}

bool isNumericAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Error addPorts(const std::string& list, Options& options) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    unsigned long long port = 0;
    if (!parseUnsigned(item, 65535, port) || port == 0)
      return Error::make("--port: '" + item + "' is not a port number (1-65535)");
    options.Ports.push_back(static_cast<std::uint16_t>(port));
    if (comma == std::string::npos) return Error::none();
    start = comma + 1;
  }
}

}  // namespace

std::string usageText() {
  return std::string(
             "Usage: quorvel-responder --port PORT[,PORT...] [options]\n"
             "\n"
             "Answers the checker's probe handshake on every PORT over TCP and UDP.\n"
             "\n"
             "The shared key (exactly 32 bytes) is read from --key-file, or else from the\n"
             "environment variable ") +
         kKeyEnvironmentVariable +
         ". It is never taken from the command line\n"
         "and never printed.\n"
         "\n"
         "Options:\n"
         "  --port PORT[,PORT...]   ports to serve; may be repeated\n"
         "  --bind ADDRESS          numeric address to listen on; may be repeated\n"
         "                          (default 0.0.0.0)\n"
         "  --key-file PATH         file holding the key (one trailing line break allowed)\n"
         "  --udp-rate N            UDP answers per second per source /24 (IPv4) or /64\n"
         "                          (IPv6), default 20\n"
         "  --udp-burst N           burst allowance per source prefix, default 40\n"
         "  --udp-prefixes N        source prefixes tracked at most, default 65536\n"
         "  --connection-lifetime SECONDS\n"
         "                          each TCP connection is closed this long after it was\n"
         "                          accepted, whatever it sends, default 5 (the checker\n"
         "                          makes one exchange per connection)\n"
         "  --max-connections N     open TCP connections at most, default 1024\n"
         "  --connections-per-source N\n"
         "                          open TCP connections at most from one source /24\n"
         "                          (IPv4) or /64 (IPv6), default an eighth of\n"
         "                          --max-connections (128), at least 1\n"
         "  --help                  this text\n"
         "\n"
         "SIGTERM or SIGINT stops it cleanly. Events are logged to standard error.\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  auto fail = [](std::string text) { return Result<Options>{{}, Error::make(std::move(text))}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
      continue;
    }
    if (arg == "--key" || arg.rfind("--key=", 0) == 0)
      return fail(
          "the key is never given on the command line (it would be visible to other "
          "users): use --key-file or " +
          std::string(kKeyEnvironmentVariable));
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    static const char* kWithValue[] = {"--port",
                                       "--bind",
                                       "--key-file",
                                       "--udp-rate",
                                       "--udp-burst",
                                       "--udp-prefixes",
                                       "--connection-lifetime",
                                       "--max-connections",
                                       "--connections-per-source"};
    bool known = false;
    for (const char* option : kWithValue) known = known || name == option;
    if (!known) return fail("unknown option '" + name + "' (see --help)");
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      value = args[++i];
    }
    unsigned long long number = 0;
    if (name == "--port") {
      if (Error err = addPorts(value, options)) return fail(err.text());
    } else if (name == "--bind") {
      if (!isNumericAddress(value))
        return fail("--bind: '" + value + "' is not a numeric IPv4 or IPv6 address");
      options.BindAddresses.push_back(value);
    } else if (name == "--key-file") {
      if (value.empty()) return fail("--key-file needs a path");
      options.KeyFile = value;
    } else if (name == "--udp-rate") {
      if (!parsePositive(value, options.UDPRate)) return fail("--udp-rate must be above 0");
    } else if (name == "--udp-burst") {
      if (!parsePositive(value, options.UDPBurst) || options.UDPBurst < 1)
        return fail("--udp-burst must be at least 1");
    } else if (name == "--udp-prefixes") {
      if (!parseUnsigned(value, 1u << 24, number) || number == 0)
        return fail("--udp-prefixes must be between 1 and 16777216");
      options.UDPPrefixes = number;
    } else if (name == "--connection-lifetime") {
      if (!parseUnsigned(value, 3600, number) || number == 0)
        return fail("--connection-lifetime must be between 1 and 3600 seconds");
      options.LifetimeSeconds = static_cast<int>(number);
    } else if (name == "--max-connections") {
      if (!parseUnsigned(value, 1000000, number) || number == 0)
        return fail("--max-connections must be between 1 and 1000000");
      options.MaxConnections = number;
    } else if (name == "--connections-per-source") {
      if (!parseUnsigned(value, 1000000, number) || number == 0)
        return fail("--connections-per-source must be between 1 and 1000000");
      options.ConnectionsPerSource = number;
    }
  }
  if (options.Help) return {options, Error::none()};
  if (options.Ports.empty()) return fail("no port given (see --help)");
  if (options.BindAddresses.empty()) options.BindAddresses.push_back("0.0.0.0");
  if (options.ConnectionsPerSource == 0)
    options.ConnectionsPerSource = std::max<std::size_t>(1, options.MaxConnections / 8);
  options.ConnectionsPerSource = std::min(options.ConnectionsPerSource, options.MaxConnections);
  return {options, Error::none()};
}

Result<std::string> loadKey(
    const Options& options,
    const std::function<std::optional<std::string>(const char*)>& getEnvironment) {
  auto fail = [](std::string text) {
    return Result<std::string>{{}, Error::make(std::move(text))};
  };
  std::optional<std::string> fromEnvironment = getEnvironment(kKeyEnvironmentVariable);
  std::string key;
  std::string source;
  if (!options.KeyFile.empty()) {
    if (fromEnvironment)
      return fail("both --key-file and " + std::string(kKeyEnvironmentVariable) +
                  " are set: give the key one way only");
    std::ifstream file(options.KeyFile, std::ios::binary);
    if (!file) return fail("cannot read the key file " + options.KeyFile);
    key.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return fail("cannot read the key file " + options.KeyFile);
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    source = "the key file";
  } else if (fromEnvironment) {
    key = *fromEnvironment;
    source = kKeyEnvironmentVariable;
  } else {
    return fail("no key: give --key-file PATH or set " + std::string(kKeyEnvironmentVariable));
  }
  if (key.size() != kKeySize)
    return fail("the key in " + source + " must be exactly " + std::to_string(kKeySize) +
                " bytes, it has " + std::to_string(key.size()));
  return {key, Error::none()};
}

}  // namespace responder
