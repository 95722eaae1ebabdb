/*
 * Turns the command line into Options and reads the handshake and management keys. parseOptions
 * walks the arguments once, storing values as it goes, and applies the rules that span several
 * options only after the last argument. The Options it returns then feed loadKey and
 * loadManagementKey, which treat a key file alike: read a bounded piece, drop a line break, insist
 * on the exact size. Failures travel back as the Error of a Result, and the first one ends the
 * work.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "secret.h"

namespace responder {

namespace {

using checker::Error;
using checker::Result;
using checker::platform::posix::FD;

// std::from_chars takes neither leading spaces nor a sign, and the end test refuses trailing text,
// so "+80" and "80x" both fail. out can change even when the result is false: with max 65535,
// "70000" stores 70000 and is then refused.
bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// std::stod throws on empty, non-numeric or out-of-range text, which the catch turns into false.
// It stops at the first character it can't use, so used must reach the end, and it accepts "inf"
// and "nan", hence isfinite. Fractions and exponents pass: "1e3" gives 1000.
bool parsePositive(const std::string& text, double& out) {
  try {
    std::size_t used = 0;
    out = std::stod(text, &used);
    return used == text.size() && std::isfinite(out) && out > 0;
  } catch (...) {
    return false;
  }
}

// inet_pton looks up no names, so "localhost" is refused. The buffer is sized for IPv6, the larger
// of the two results.
bool isNumericAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// An argument is echoed in an error only when it plainly is an option name
// or a number: anything else may be the key pasted in the wrong place.
std::string shown(const std::string& argument) {
  bool optionName = argument.size() > 2 && argument.size() <= 32 && argument.rfind("--", 0) == 0 &&
                    argument[2] >= 'a' && argument[2] <= 'z';
  bool number = !argument.empty() && argument.size() <= 10;
  for (std::size_t i = 2; optionName && i < argument.size(); ++i) {
    char c = argument[i];
    optionName = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }
  // A single non-digit settles it: "70000" is quoted back, "80a" is not.
  for (char c : argument) number = number && c >= '0' && c <= '9';
  if (optionName || number) return "'" + argument + "'";
  return "an argument (not shown: it may be a secret)";
}

// Appends each port as soon as it is checked, so a bad item leaves the earlier ones in options;
// parseOptions drops that Options when it fails. For "80,443" the first pass finds the comma at 2
// and stores 80, and the second starts at 3, finds none and stores 443. The empty item after a
// trailing comma is an error.
Error addPorts(const std::string& list, Options& options) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    unsigned long long port = 0;
    if (!parseUnsigned(item, 65535, port) || port == 0)
      return Error::make("--port: " + shown(item) + " is not a port number (1-65535)");
    options.Ports.push_back(static_cast<std::uint16_t>(port));
    if (comma == std::string::npos) return Error::none();
    start = comma + 1;
  }
}

}  // namespace

// The defaults are spelled out here by hand and set again in Options, so a change to one needs the
// other; 128, for instance, is the 1024 of --max-connections divided by 8 in parseOptions.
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
         "  --key-file PATH         file holding the key (one trailing line break\n"
         "                          allowed); only its owner may read or write it\n"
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
         "  --quality-rate N        quality stream answers per second per source /24\n"
         "                          or /64, default 800 (8 streams at 100 a second)\n"
         "  --quality-burst N       their burst allowance per source prefix, default 200\n"
         "  --quality-sessions N    quality streams tracked at once, default 4096\n"
         "                          (16 at most per source prefix)\n"
         "  --management-port PORT  serve return-trace requests over TCP on PORT (off\n"
         "                          unless given; never one of the game ports)\n"
         "  --management-bind ADDRESS\n"
         "                          numeric address of the management listener,\n"
         "                          default 0.0.0.0\n"
         "  --management-key-file PATH\n"
         "                          file holding the management key (exactly 32 bytes,\n"
         "                          only its owner may read or write it; not the\n"
         "                          handshake key); needed with --management-port\n"
         "  --trace-deadline SECONDS\n"
         "                          one return trace at most, default 20\n"
         "  --max-traces N          return traces running at once, default 2\n"
         "  --traces-per-network N  return traces started per destination /24 per\n"
         "                          minute, default 6\n"
         "  --allow-documentation-targets\n"
         "                          let return traces go to the documentation ranges\n"
         "                          (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24):\n"
         "                          for tests in network namespaces only\n"
         "  --version               print the responder's version and exit\n"
         "  --help                  this text\n"
         "\n"
         "SIGTERM or SIGINT stops it cleanly; SIGHUP reads the key file again (a key\n"
         "from the environment cannot be read again and is kept). Events are logged\n"
         "to standard error.\n";
}

// Reads left to right and stops at the first error, even one that follows --help. A repeated
// option overwrites its earlier value, except --port and --bind, which add to their lists. On
// failure the caller gets a default Options beside the Error, not the half-filled one.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  auto fail = [](std::string text) { return Result<Options>{{}, Error::make(std::move(text))}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
      continue;
    }
    if (arg == "--version") {
      options.Version = true;
      continue;
    }
    if (arg == "--allow-documentation-targets") {
      options.AllowDocumentationTargets = true;
      continue;
    }
    // Tested before the general lookup so that the user is told the right way to give a key.
    // --key-file does not match here.
    if (arg == "--key" || arg.rfind("--key=", 0) == 0)
      return fail(
          "the key is never given on the command line (it would be visible to other "
          "users): use --key-file or " +
          std::string(kKeyEnvironmentVariable));
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    // Only the first '=' splits, so "--key-file=/a=b" yields the path "/a=b". inlineValue keeps
    // "--bind=" with an empty value apart from "--bind", which takes the next argument.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // Has to match the chain of branches below: a name present here without a branch would be
    // accepted and ignored, and a branch whose name is absent here could not be reached.
    static const char* kWithValue[] = {"--port",
                                       "--bind",
                                       "--key-file",
                                       "--udp-rate",
                                       "--udp-burst",
                                       "--udp-prefixes",
                                       "--connection-lifetime",
                                       "--max-connections",
                                       "--connections-per-source",
                                       "--quality-rate",
                                       "--quality-burst",
                                       "--quality-sessions",
                                       "--management-port",
                                       "--management-bind",
                                       "--management-key-file",
                                       "--trace-deadline",
                                       "--max-traces",
                                       "--traces-per-network"};
    bool known = false;
    for (const char* option : kWithValue) known = known || name == option;
    if (!known) return fail("unknown option: " + shown(name) + " (see --help)");
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      value = args[++i];
    }
    unsigned long long number = 0;
    if (name == "--port") {
      if (Error err = addPorts(value, options)) return fail(err.text());
    } else if (name == "--bind") {
      if (!isNumericAddress(value))
        return fail("--bind: " + shown(value) + " is not a numeric IPv4 or IPv6 address");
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
      // Zero is refused because 0 in ConnectionsPerSource marks the option as not given, which the
      // default further down relies on.
      if (!parseUnsigned(value, 1000000, number) || number == 0)
        return fail("--connections-per-source must be between 1 and 1000000");
      options.ConnectionsPerSource = number;
    } else if (name == "--quality-rate") {
      if (!parsePositive(value, options.QualityRate)) return fail("--quality-rate must be above 0");
    } else if (name == "--quality-burst") {
      if (!parsePositive(value, options.QualityBurst) || options.QualityBurst < 1)
        return fail("--quality-burst must be at least 1");
    } else if (name == "--quality-sessions") {
      if (!parseUnsigned(value, 1000000, number) || number == 0)
        return fail("--quality-sessions must be between 1 and 1000000");
      options.QualitySessions = number;
    } else if (name == "--management-port") {
      if (!parseUnsigned(value, 65535, number) || number == 0)
        return fail("--management-port: " + shown(value) + " is not a port number (1-65535)");
      options.ManagementPort = static_cast<std::uint16_t>(number);
    } else if (name == "--management-bind") {
      if (!isNumericAddress(value))
        return fail("--management-bind: " + shown(value) +
                    " is not a numeric IPv4 or IPv6 address");
      options.ManagementBind = value;
    } else if (name == "--management-key-file") {
      if (value.empty()) return fail("--management-key-file needs a path");
      options.ManagementKeyFile = value;
    } else if (name == "--trace-deadline") {
      if (!parseUnsigned(value, 120, number) || number == 0)
        return fail("--trace-deadline must be between 1 and 120 seconds");
      options.TraceDeadlineSeconds = static_cast<int>(number);
    } else if (name == "--max-traces") {
      if (!parseUnsigned(value, 64, number) || number == 0)
        return fail("--max-traces must be between 1 and 64");
      options.MaxTraces = number;
    } else if (name == "--traces-per-network") {
      if (!parseUnsigned(value, 600, number) || number == 0)
        return fail("--traces-per-network must be between 1 and 600");
      options.TracesPerNetwork = number;
    }
  }
  // Returns before the checks on required options so that --help works alone. Ports and
  // BindAddresses may be empty in this result, so Help and Version have to be looked at before the
  // rest is used.
  if (options.Help || options.Version) return {options, Error::none()};
  if (options.Ports.empty()) return fail("no port given (see --help)");
  if (options.BindAddresses.empty()) options.BindAddresses.push_back("0.0.0.0");
  // Left until the loop is over because the options may come in any order. Only port numbers are
  // compared, whatever the bind addresses.
  if (options.ManagementPort != 0) {
    if (std::find(options.Ports.begin(), options.Ports.end(), options.ManagementPort) !=
        options.Ports.end())
      return fail("--management-port must not be one of the game ports");
    if (options.ManagementKeyFile.empty())
      return fail("--management-port needs --management-key-file");
  } else if (!options.ManagementKeyFile.empty()) {
    return fail("--management-key-file is given without --management-port");
  }
  // Worked out after the loop, when MaxConnections is final: 1024 gives 128, while 5 / 8 is 0 in
  // integer division and is raised to 1.
  if (options.ConnectionsPerSource == 0)
    options.ConnectionsPerSource = std::max<std::size_t>(1, options.MaxConnections / 8);
  // A share larger than the total is cut down to it: 500 per source with --max-connections 100
  // becomes 100.
  options.ConnectionsPerSource = std::min(options.ConnectionsPerSource, options.MaxConnections);
  return {options, Error::none()};
}

namespace {

// A key file: a regular file of ours or root's that group and others can
// neither read nor write, unless systemd handed it over in its credential
// directory (access there may come from an ACL, whose mask shows in the
// group bits). Reads a key's worth and a line break at most.
Result<std::string> readKeyFile(const std::string& path,
                                const std::optional<std::string>& credentials) {
  auto fail = [&](const std::string& why) {
    return Result<std::string>{{}, Error::make("the key file " + path + " " + why)};
  };
  // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // by exec.
  FD file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return fail("cannot be read: " + std::string(std::strerror(errno)));
  struct stat info {};
  // Checks the opened descriptor, not the path, so that the file examined is the one read even if
  // the path is replaced meanwhile. open follows symbolic links, so owner and mode are those of
  // the target.
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("is not a regular file");
  // An empty directory name would make the prefix "/" and match every absolute path, hence the
  // empty test. The added slash keeps "/run/a" from matching "/run/ab/key".
  bool fromSystemd = credentials && !credentials->empty() && path.rfind(*credentials + "/", 0) == 0;
  if (!fromSystemd) {
    if (info.st_uid != geteuid() && info.st_uid != 0)
      return fail("belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    // Execute bits are not looked at: 0600 and 0400 pass, 0640 fails on S_IRGRP.
    if (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return fail("can be read or written by group or others (mode " + std::string(mode) +
                  "): make it mode 0600 or 0400");
    }
  }
  char buffer[kKeySize + 3];  // the key, "\r\n", and one byte to tell a longer file
  std::size_t got = 0;
  // read may return less than asked, so this repeats until the end of the file or a full buffer.
  // With 35 bytes read, stripLineBreak removes two at most, so a longer file keeps at least 33 and
  // fails checkedSize.
  while (got < sizeof buffer) {
    ssize_t n = ::read(file.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(buffer, sizeof buffer);
      return fail("cannot be read: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string key(buffer, got);
  wipe(buffer, sizeof buffer);
  return {std::move(key), Error::none()};
}

// The order matters: "\n" goes first so that the "\r" of a "\r\n" becomes the last byte. At most
// one break is removed, so a 32-byte key followed by two is left too long and fails the size
// check.
void stripLineBreak(std::string& key) {
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
}

// On a wrong size the key is wiped and the error gives only its length: exact when short, "more"
// when long, since readKeyFile stops at 35 bytes and can't tell the full length.
Result<std::string> checkedSize(std::string key, const std::string& source) {
  if (key.size() != kKeySize) {
    std::size_t size = key.size();
    // The bytes removed above and beyond the end are overwritten too.
    wipe(key.data(), key.capacity());
    key.clear();
    return {{},
            Error::make("the key in " + source + " must be exactly " + std::to_string(kKeySize) +
                        " bytes, it has " + (size > kKeySize ? "more" : std::to_string(size)))};
  }
  return {std::move(key), Error::none()};
}

}  // namespace

// Accepts one source only. Presence alone counts for the environment, so a variable set to an
// empty string still clashes with --key-file, and without that option it fails checkedSize with 0
// bytes.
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
    if (fromEnvironment) {
      wipe(*fromEnvironment);
      return fail("both --key-file and " + std::string(kKeyEnvironmentVariable) +
                  " are set: give the key one way only");
    }
    auto read = readKeyFile(options.KeyFile, getEnvironment("CREDENTIALS_DIRECTORY"));
    if (read.Err) return fail(read.Err.text());
    key = std::move(read.Value);
    // Done for a file only: a key in the environment has to be 32 bytes with no line break after
    // it.
    stripLineBreak(key);
    source = "the key file " + options.KeyFile;
  } else if (fromEnvironment) {
    key = std::move(*fromEnvironment);
    source = kKeyEnvironmentVariable;
  } else {
    return fail("no key: give --key-file PATH or set " + std::string(kKeyEnvironmentVariable));
  }
  return checkedSize(std::move(key), source);
}

// Expects ManagementKeyFile to be set, which parseOptions guarantees whenever ManagementPort is
// not 0; an empty path would fail in open. getEnvironment is asked only for the credential
// directory, not for a key.
Result<std::string> loadManagementKey(
    const Options& options,
    const std::function<std::optional<std::string>(const char*)>& getEnvironment) {
  auto read = readKeyFile(options.ManagementKeyFile, getEnvironment("CREDENTIALS_DIRECTORY"));
  if (read.Err) return read;
  stripLineBreak(read.Value);
  return checkedSize(std::move(read.Value), "the management key file " + options.ManagementKeyFile);
}

}  // namespace responder
