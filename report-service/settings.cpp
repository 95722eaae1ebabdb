// Command line and environment parsing. Every setting has both forms; the
// command line wins so an operator can override a unit file's environment.
#include "settings.h"

#include <algorithm>
#include <charconv>

#include "base/version.h"
#include "diagnosis/address_blocks.h"
#include "formats/records.h"
#include "processors.h"

namespace reportsvc {
namespace {

// One setting. The rows of kOptions drive the reading of the environment and the command line, the
// help text and optionDescriptions, so a new setting needs a row here and a field in Settings.
struct Option {
  const char* Name;  // without the leading "--"
  const char* Env;
  const char* Argument;
  const char* Help;
  // Checks the text and stores it. Both sources go through the same function, so they obey the
  // same limits. The error does not name the setting; parseSettings puts the variable or option
  // name in front.
  Error (*Apply)(Settings&, const std::string&);
};

// Reads a decimal whole number, both bounds included. On failure Err is set and Value is left at
// its default, so callers test Err first.
Result<std::int64_t> parseCount(const std::string& text, std::int64_t min, std::int64_t max) {
  Result<std::int64_t> result;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars is content with a leading number: for "30d" it gives 30 and stops at the "d", so
  // the end must be compared too. Too many digits for 64 bits come back as an error, and white
  // space or a "+" in front is not accepted.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    result.Err = Error::make(ErrorKind::BadInput,
                             "expected a whole number from " + std::to_string(min) + " to " +
                                 std::to_string(max) + ", got \"" + text + "\"");
    return result;
  }
  result.Value = value;
  return result;
}

Error applyListen(Settings& s, const std::string& text) {
  // ADDR:PORT, with [ADDR]:PORT for IPv6.
  std::size_t colon = text.rfind(':');
  // The last colon is the separator, since an IPv6 address has colons of its own. A colon in first
  // place means there is no address, so ":8080" is refused.
  if (colon == std::string::npos || colon == 0)
    return Error::make(ErrorKind::BadInput, "expected ADDR:PORT");
  std::string host = text.substr(0, colon);
  // The brackets only mark where the address ends and are not stored: "[::1]:8080" splits into
  // "[::1]" and "8080", and the host becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Port 0 asks the system for a free port; the log says which.
  auto port = parseCount(text.substr(colon + 1), 0, 65535);
  if (port.Err) return port.Err;
  // Stored only once the port has been read as well, so a bad text changes neither field.
  s.ListenHost = host;
  s.ListenPort = static_cast<std::uint16_t>(port.Value);
  return Error::none();
}

Error applyPublicURL(Settings& s, const std::string& text) {
  std::string url = text;
  while (!url.empty() && url.back() == '/') url.pop_back();
  bool http = url.rfind("http://", 0) == 0 && url.size() > 7;
  bool https = url.rfind("https://", 0) == 0 && url.size() > 8;
  if (!http && !https)
    return Error::make(ErrorKind::BadInput, "expected an http:// or https:// URL");
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == 0x7f)
      return Error::make(ErrorKind::BadInput, "the URL holds a space, quote or control character");
  s.PublicURL = url;
  return Error::none();
}

Error applyDatabase(Settings& s, const std::string& text) {
  // Only the prefix is looked at; the rest is stored as given, and a wrong path or host does not
  // show here.
  if (text.rfind("sqlite:", 0) != 0 && text.rfind("postgresql://", 0) != 0 &&
      text.rfind("postgres://", 0) != 0)
    return Error::make(ErrorKind::BadInput, "expected sqlite:PATH or a postgresql:// URL");
  s.DatabaseURL = text;
  return Error::none();
}

Error applyMaxBody(Settings& s, const std::string& text) {
  // The report reader refuses bodies over its own limit, so no larger one
  // could ever be stored.
  auto value = parseCount(text, 1024, static_cast<std::int64_t>(checker::kMaxBodyBytes));
  if (value.Err) return value.Err;
  // The cast cannot lose anything, as parseCount has already held the value between 1024 and
  // kMaxBodyBytes.
  s.MaxBody = static_cast<std::size_t>(value.Value);
  return Error::none();
}

Error applyTrustedProxies(Settings& s, const std::string& text) {
  // The new list replaces the old one, so a list on the command line is not added to the one from
  // the environment. An empty text is valid and leaves no proxies.
  s.TrustedProxies.clear();
  std::size_t pos = 0;
  // Each round takes the piece up to the next comma or the end. For "a, b" the pieces are "a" and
  // " b", trimmed to "b"; pos then becomes 5, past the size of 4, and the loop ends.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) s.TrustedProxies.push_back(item);
    pos = comma + 1;
  }
  return Error::none();
}

// The field and its bounds are template arguments because Option::Apply is a plain function
// pointer and cannot carry data. Each row of kOptions thus gets a function of its own;
// <&Settings::RetentionDays, 1, 36500> accepts 1 and 36500 but not 0.
template <std::int64_t Settings::*Field, std::int64_t Min, std::int64_t Max>
Error applyCount(Settings& s, const std::string& text) {
  auto value = parseCount(text, Min, Max);
  if (value.Err) return value.Err;
  s.*Field = value.Value;
  return Error::none();
}

template <std::string Settings::*Field>
Error applyText(Settings& s, const std::string& text) {
  // parseSettings reads an empty string in Settings as "not given", so an empty value has to be an
  // error here or it would pass for a missing one.
  if (text.empty()) return Error::make(ErrorKind::BadInput, "must not be empty");
  s.*Field = text;
  return Error::none();
}

Error applyProviderPrefixes(Settings& s, const std::string& text) {
  // Parsed only as a check, so that a bad block is reported at the start. The text is what gets
  // stored; the parsed blocks are dropped.
  auto blocks = AddressBlocks::parse(text);
  if (blocks.Err) return blocks.Err;
  s.ProviderPrefixes = text;
  return Error::none();
}

// Comma-separated items, spaces around them dropped, empty ones skipped.
std::vector<std::string> listItems(const std::string& text) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  // A comma at the very end makes pos equal to the size; the extra round then finds an empty item,
  // which is skipped. Thus "a,,b," gives "a" and "b", and an empty text gives an empty list.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(item.begin());
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (!item.empty()) items.push_back(item);
    pos = comma + 1;
  }
  return items;
}

Error applyProviderASNs(Settings& s, const std::string& text) {
  // Collected aside and moved in at the end, so a bad item leaves the setting as it was and a good
  // list replaces the earlier one whole.
  std::vector<std::int64_t> numbers;
  for (std::string item : listItems(text)) {
    // Both "AS64500" and "64500" give 64500, in either letter case. A bare "AS" is too short to be
    // cut, so the error quotes it as typed.
    if (item.size() > 2 && (item[0] == 'A' || item[0] == 'a') && (item[1] == 'S' || item[1] == 's'))
      item = item.substr(2);
    // The upper bound is the largest 32-bit number, the size of an AS number; 0 is refused.
    auto value = parseCount(item, 1, 4294967295);
    if (value.Err) return Error::make(ErrorKind::BadInput, "AS number: " + value.Err.text());
    numbers.push_back(value.Value);
  }
  s.ProviderASNs = std::move(numbers);
  return Error::none();
}

// Takes the names only and does not open the files. Since commas separate them, a file name with a
// comma in it cannot be given.
Error applyIPOwners(Settings& s, const std::string& text) {
  std::vector<std::string> files = listItems(text);
  if (files.empty()) return Error::make(ErrorKind::BadInput, "expected one or more files");
  s.IPOwnerFiles = std::move(files);
  return Error::none();
}

Error applyThreads(Settings& s, const std::string& text) {
  // The same upper limit as the clamp in defaultNetworkThreads; change both together. The value is
  // cast to int before it is stored, which applyCount does not do.
  auto value = parseCount(text, 1, 64);
  if (value.Err) return value.Err;
  s.Threads = static_cast<int>(value.Value);
  return Error::none();
}

Error applyWorkers(Settings& s, const std::string& text) {
  auto value = parseCount(text, 1, 256);
  if (value.Err) return value.Err;
  s.Workers = static_cast<int>(value.Value);
  return Error::none();
}

// The order here is the order of the help text and the order in which the environment is applied.
// Defaults named in the help are words only: no row sets one, so a changed default must be changed
// in the text as well. parseSettings refers to "ip-owners" and QUORVEL_CHECKER_VERSION by their
// spelling, so renaming either means a change there too.
const Option kOptions[] = {
    {"data", "QUORVEL_DATA", "DIR",
     "data folder: servers.json, downloads/, and the SQLite database by default (required)",
     applyText<&Settings::DataDir>},
    {"listen", "QUORVEL_LISTEN", "ADDR:PORT", "address and port to listen on (required)",
     applyListen},
    {"public-url", "QUORVEL_PUBLIC_URL", "URL",
     "the service's public base address; report links are URL/r/TOKEN (required)", applyPublicURL},
    {"database", "QUORVEL_DATABASE", "URL",
     "sqlite:PATH or a postgresql:// URL (default sqlite:DIR/reports.db)", applyDatabase},
    {"checker-version", "QUORVEL_CHECKER_VERSION", "TEXT",
     "the published checker version GET /api/version answers with, which the checkers compare "
     "with their own (default the version built with); independent of the service's own "
     "version, so a service-only release needs no new checker",
     applyText<&Settings::CheckerVersion>},
    {"support-password-file", "QUORVEL_SUPPORT_PASSWORD_FILE", "FILE",
     "file holding the password of the /support pages (not readable by others); without it "
     "the support pages are off",
     applyText<&Settings::SupportPasswordFile>},
    {"max-body", "QUORVEL_MAX_BODY", "BYTES",
     "largest request body; larger get 413 (default 1048576)", applyMaxBody},
    {"retention-days", "QUORVEL_RETENTION_DAYS", "N",
     "reports older than N days are deleted (default 30)",
     applyCount<&Settings::RetentionDays, 1, 36500>},
    {"tls-cert", "QUORVEL_TLS_CERT", "FILE", "serve HTTPS with this PEM certificate chain",
     applyText<&Settings::TLSCert>},
    {"tls-key", "QUORVEL_TLS_KEY", "FILE", "the PEM private key of --tls-cert",
     applyText<&Settings::TLSKey>},
    {"trusted-proxies", "QUORVEL_TRUSTED_PROXIES", "LIST",
     "comma-separated addresses or CIDR blocks of reverse proxies whose X-Forwarded-For is "
     "believed (default none)",
     applyTrustedProxies},
    {"trusted-user-header", "QUORVEL_TRUSTED_USER_HEADER", "NAME",
     "header in which a trusted proxy (--trusted-proxies) names the user it signed in, e.g. "
     "X-Forwarded-User; that user sees the support pages without the password (default none)",
     applyText<&Settings::TrustedUserHeader>},
    {"create-limit", "QUORVEL_CREATE_LIMIT", "N",
     "report creates one client address may make at once, earned back over two days; 0 turns "
     "the limit off (default 500)",
     applyCount<&Settings::CreateLimit, 0, 1000000000>},
    {"create-limit-network", "QUORVEL_CREATE_LIMIT_NETWORK", "N",
     "the same for all the client addresses of one /24 (IPv4) or /64 (IPv6) together "
     "(default 1000)",
     applyCount<&Settings::CreateLimitNetwork, 0, 1000000000>},
    {"create-budget", "QUORVEL_CREATE_BUDGET", "N",
     "report creates per minute from all clients together; past it 429 with Retry-After; 0 "
     "turns it off (default 600)",
     applyCount<&Settings::CreateBudget, 0, 1000000000>},
    {"max-targets", "QUORVEL_MAX_TARGETS", "N",
     "targets allowed in one report; a report with more gets 400 (default 1024)",
     applyCount<&Settings::MaxTargets, 1, 1000000>},
    {"header-timeout", "QUORVEL_HEADER_TIMEOUT", "SECONDS",
     "time allowed for a request's header, and for an idle connection (default 10)",
     applyCount<&Settings::HeaderTimeoutSeconds, 1, 3600>},
    {"body-timeout", "QUORVEL_BODY_TIMEOUT", "SECONDS",
     "time allowed for a request's body (default 30)",
     applyCount<&Settings::BodyTimeoutSeconds, 1, 3600>},
    {"threads", "QUORVEL_THREADS", "N",
     "network threads: they read requests and write answers (default half the processor's "
     "threads, at least 1)",
     applyThreads},
    {"workers", "QUORVEL_WORKERS", "N",
     "worker threads for storage and page rendering (default 16)", applyWorkers},
    {"page-workers", "QUORVEL_PAGE_WORKERS", "N",
     "worker threads of their own for public report pages, so a flood of views holds up "
     "neither uploads nor support (default 2)",
     applyCount<&Settings::PageWorkers, 1, 256>},
    {"work-queue", "QUORVEL_WORK_QUEUE", "N",
     "requests that may wait for a worker; past them requests get 503 with Retry-After at once "
     "(default 256)",
     applyCount<&Settings::WorkQueue, 1, 1000000>},
    {"work-timeout", "QUORVEL_WORK_TIMEOUT", "SECONDS",
     "a request that waited for and ran on a worker this long (a stalled database) gets 503 "
     "with Retry-After (default 5)",
     applyCount<&Settings::WorkTimeoutSeconds, 1, 3600>},
    {"connections-per-network", "QUORVEL_CONNECTIONS_PER_NETWORK", "N",
     "simultaneous connections from one IPv4 /24 or IPv6 /64; more are closed at once; peers "
     "in --trusted-proxies are exempt (default 64)",
     applyCount<&Settings::ConnectionsPerNetwork, 1, 1000000>},
    {"max-connections", "QUORVEL_MAX_CONNECTIONS", "N",
     "simultaneous connections in all; more are closed at once (default 10000)",
     applyCount<&Settings::MaxConnections, 1, 10000000>},
    {"body-memory", "QUORVEL_BODY_MEMORY", "BYTES",
     "request body bytes held at once across all connections (a chunked body counts as "
     "--max-body); a body that does not fit gets 503 with Retry-After (default 67108864)",
     applyCount<&Settings::BodyMemory, 1024, (std::int64_t{1} << 40)>},
    {"answer-memory", "QUORVEL_ANSWER_MEMORY", "BYTES",
     "bytes of rendered answers held at once across all connections, each until its last byte "
     "is written; past it a GET gets 503 with Retry-After (default 67108864)",
     applyCount<&Settings::AnswerMemory, 1024, (std::int64_t{1} << 40)>},
    {"network-share", "QUORVEL_NETWORK_SHARE", "PERCENT",
     "the most one IPv4 /24 or IPv6 /64 may hold of --body-memory (at least --max-body), "
     "--answer-memory, --create-budget and each worker queue, so the rest stays for the other "
     "networks; past it 503 (429 for creates) with Retry-After; 100 turns the shares off "
     "(default 25: it takes four networks to use up a budget, and one /24 alone still gets at "
     "least three times what 500 players behind one carrier-grade NAT ask in an outage)",
     applyCount<&Settings::NetworkSharePercent, 1, 100>},
    {"min-send-rate", "QUORVEL_MIN_SEND_RATE", "BYTES",
     "bytes a second a client must read an answer at, after its first 5 seconds; a slower "
     "reader, or one whose answer is not written within --body-timeout, is cut with a reset "
     "so nothing queued for it is sent; 0 turns the rate off (default 16384)",
     applyCount<&Settings::MinSendRate, 0, (std::int64_t{1} << 40)>},
    {"provider-prefixes", "QUORVEL_PROVIDER_PREFIXES", "LIST",
     "comma-separated address blocks of the hosting provider's network, e.g. "
     "\"203.0.113.0/24,2001:db8::/32\"; the verdicts name routes that end there (default none)",
     applyProviderPrefixes},
    {"provider-asns", "QUORVEL_PROVIDER_ASNS", "LIST",
     "comma-separated AS numbers of the hosting provider, e.g. \"AS64500,64501\"; addresses "
     "the owner tables (--ip-owners) give to them count as the provider's network (default none)",
     applyProviderASNs},
    {"ip-owners", "QUORVEL_IP_OWNERS", "FILE...",
     "CSV tables of address ranges and their networks (ip_range_start,ip_range_end,"
     "autonomous_system_number,autonomous_system_organization), e.g. asn-ipv4.csv asn-ipv6.csv; "
     "several files follow the option or are separated by commas; reloaded when a file changes "
     "(default none: no owners shown)",
     applyIPOwners},
    {"incident-window", "QUORVEL_INCIDENT_WINDOW", "MINUTES",
     "how far back /support/incidents and /metrics look (default 60)",
     applyCount<&Settings::IncidentWindowMinutes, 1, 7 * 24 * 60>},
    {"incident-players", "QUORVEL_INCIDENT_PLAYERS", "N",
     "a hop where the failing routes of at least N distinct players end is a likely incident "
     "(default 5)",
     applyCount<&Settings::IncidentPlayers, 1, 1000000>},
    {"management-endpoints", "QUORVEL_MANAGEMENT_ENDPOINTS", "FILE",
     "JSON file beside the server list naming each game host's responder management endpoint "
     "and key file ([{\"host\",\"management\":\"ADDRESS:PORT\",\"key_file\"}], each key 32 "
     "bytes, mode 0600); a report with a failing target, or loss on the way back, then asks "
     "that target's responder to trace back to the address the report came from; reloaded with "
     "the server list (default none: no return traces)",
     applyText<&Settings::ManagementEndpointsFile>},
    {"return-trace-interval", "QUORVEL_RETURN_TRACE_INTERVAL", "SECONDS",
     "at most one return trace per player network (/24, /64) and target this often, shared by "
     "every instance on one database (default 300)",
     applyCount<&Settings::ReturnTraceIntervalSeconds, 1, 86400>},
    {"return-trace-timeout", "QUORVEL_RETURN_TRACE_TIMEOUT", "SECONDS",
     "time a return-trace request may take from its connect (itself at most 3 s) to the "
     "answer's last byte; the report's answer never waits for it (default 30)",
     applyCount<&Settings::ReturnTraceTimeoutSeconds, 1, 300>},
};

}  // namespace

int defaultNetworkThreads() {
  // Whole-number division gives 0 for a single processor, which the clamp raises to 1; 5
  // processors give 2, and 200 give 64.
  return static_cast<int>(std::clamp(usableProcessors() / 2, 1u, 64u));
}

std::string settingsHelp() {
  std::string text =
      "Usage: quorvel-report-service --data DIR --listen ADDR:PORT --public-url URL [OPTIONS]\n"
      "       quorvel-report-service backup DEST (--data DIR | --database sqlite:PATH)\n"
      "\n"
      "The report service of the Quorvel network checker: stores the checker's reports,\n"
      "serves the server list, the published version, the downloads and the support pages.\n"
      "\n"
      "Every option can also be set in the environment variable shown; the command line\n"
      "wins over the environment.\n\n";
  // Three lines for each row: the option with its argument, what it does, and its environment
  // variable in brackets.
  for (const Option& option : kOptions) {
    std::string head = std::string("  --") + option.Name + " " + option.Argument;
    text += head + "\n      " + option.Help + "\n      [" + option.Env + "]\n";
  }
  // These two are not in kOptions because they take no value and set nothing; parseSettings
  // handles them by name, so their help is written out here.
  text +=
      "  --version\n      print the service's own version and exit\n"
      "  --help\n      this text\n"
      "\n"
      "backup DEST copies the SQLite database to DEST consistently while the service runs\n"
      "(SQLite's online backup). For PostgreSQL use pg_dump.\n";
  return text;
}

// Gives other code the contents of kOptions, whose row type is private to this source. Argument
// comes before Env in the result, the reverse of Option; both are texts, so a swap would compile
// unnoticed.
std::vector<OptionDescription> optionDescriptions() {
  std::vector<OptionDescription> all;
  for (const Option& option : kOptions)
    all.push_back({option.Name, option.Argument, option.Env, option.Help});
  return all;
}

// Builds the settings in a fixed order: the backup command, the old version variable, the
// environment, the command line, the checks across settings, then the derived defaults. The first
// error ends it. The variables come through getEnv, so the function does not read the process
// environment itself.
Result<ParsedCommand> parseSettings(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getEnv) {
  Result<ParsedCommand> result;
  ParsedCommand& parsed = result.Value;
  Settings& s = parsed.Values;

  // Returns a copy of the result with Err set. Its Value may be half filled by then, so a caller
  // must look at Err before using it.
  auto fail = [&](std::string text) {
    result.Err = Error::make(ErrorKind::BadInput, std::move(text));
    return result;
  };

  // Where the options start: 0 for the service, 2 after "backup DEST". args does not include the
  // program name.
  std::size_t first = 0;
  // The command is recognised only as the first argument. A destination starting with "--" is
  // taken for an option, and so for a missing file name.
  if (!args.empty() && args[0] == "backup") {
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
      return fail("backup needs the destination file: backup DEST");
    parsed.What = Command::Backup;
    parsed.BackupDestination = args[1];
    first = 2;
  }

  // The old spelling of --checker-version (once --version TEXT) still
  // works and says so; --version alone prints the service's version.
  constexpr const char* kOldVersionEnv = "QUORVEL_VERSION";
  // Shared by the old variable and the old option. The warning goes into the result rather than to
  // a log, and the value passes the same check as --checker-version.
  auto oldVersion = [&](const std::string& where, const std::string& value) {
    parsed.Warnings.push_back(where + " is the old name of --checker-version (" +
                              "QUORVEL_CHECKER_VERSION); it still works, rename it");
    return applyText<&Settings::CheckerVersion>(s, value);
  };
  // When both variables are set the new one wins and the old one is passed over without a warning.
  if (auto value = getEnv(kOldVersionEnv); value && !getEnv("QUORVEL_CHECKER_VERSION")) {
    if (Error error = oldVersion(kOldVersionEnv, *value))
      return fail(std::string(kOldVersionEnv) + ": " + error.text());
  }

  // The environment first, so the command line overrides it.
  for (const Option& option : kOptions) {
    // A bad value ends the parse before the command line is read, even if an option there would
    // have replaced it.
    if (auto value = getEnv(option.Env)) {
      if (Error error = option.Apply(s, *value))
        return fail(std::string(option.Env) + ": " + error.text());
    }
  }

  // The index also moves inside the body, wherever an option takes the arguments after it as its
  // value.
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so help works without the required options; options in front of it have
    // already been checked and applied.
    if (arg == "--help" || arg == "-h") {
      parsed.What = Command::Help;
      return result;
    }
    // Last in line or followed by another option, it asks for the service's version: "--version
    // --data d" does, while "--version 1.4" goes on to the branch below.
    if (arg == "--version" && (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)) {
      parsed.What = Command::Version;
      return result;
    }
    if (arg == "--version" || arg.rfind("--version=", 0) == 0) {
      // There is a next argument to take, because the branch above has already returned when there
      // was none. The 10 is the length of "--version=".
      const std::string value = arg == "--version" ? args[++i] : arg.substr(10);
      if (Error error = oldVersion("--version TEXT", value))
        return fail("--version: " + error.text());
      continue;
    }
    if (arg.rfind("--", 0) != 0) return fail("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* found = nullptr;
    // The name must match exactly; shortened forms are not accepted.
    for (const Option& option : kOptions)
      if (name == option.Name) found = &option;
    if (!found) return fail("unknown option --" + name + " (see --help)");
    std::string value;
    // An optional rather than a plain string, so that "--data=" counts as an empty value and is
    // refused by applyText instead of taking the next argument. This form takes that one value
    // only, also for --ip-owners.
    if (inlineValue) {
      value = *inlineValue;
    } else {
      if (i + 1 >= args.size()) return fail("--" + name + " needs a value");
      // For --ip-owners the following names are joined with commas, so "--ip-owners a.csv b.csv"
      // reaches applyIPOwners as "a.csv,b.csv", the same as from the environment.
      value = args[++i];
      // An option of several files takes every argument up to the next option.
      if (name == "ip-owners")
        while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) value += "," + args[++i];
    }
    // An option given twice is applied twice and the last one stays; a list is replaced, not
    // extended.
    if (Error error = found->Apply(s, value)) return fail("--" + name + ": " + error.text());
  }

  // These checks wait until both sources are read, since one may supply what the other lacks. A
  // backup only has to find the database, so it needs neither an address nor a URL.
  if (parsed.What == Command::Backup) {
    if (s.DatabaseURL.empty() && s.DataDir.empty())
      return fail("backup needs --data or --database");
  } else {
    if (s.DataDir.empty()) return fail("--data is required");
    if (s.ListenHost.empty()) return fail("--listen is required");
    if (s.PublicURL.empty()) return fail("--public-url is required");
    // Compares whether each is empty: both given or both absent passes, just one of them fails.
    if (s.TLSCert.empty() != s.TLSKey.empty()) return fail("--tls-cert and --tls-key go together");
    if (!s.TrustedUserHeader.empty() && s.TrustedProxies.empty())
      return fail("--trusted-user-header needs --trusted-proxies: only a proxy may name a user");
  }
  // Has to follow the checks, as the backup test above asks whether DatabaseURL is still empty.
  // Those checks also ensure that DataDir is set whenever it is used here: "/srv/q" gives
  // "sqlite:/srv/q/reports.db".
  if (s.DatabaseURL.empty()) s.DatabaseURL = "sqlite:" + s.DataDir + "/reports.db";
  // Still empty only if neither the new name nor the old one was given, because applyText refuses
  // empty values.
  if (s.CheckerVersion.empty()) s.CheckerVersion = checker::kVersion;
  return result;
}

}  // namespace reportsvc
