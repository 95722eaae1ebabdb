/*
 * Checks how the service's command line and environment become settings: defaults, precedence,
 * refusals, the help text, the backup command and the two meanings of --version. Arguments go
 * through parse(), which hands parseSettings a lookup into a map in place of the real environment,
 * so the cases don't depend on the variables of the machine. with() adds options to a complete set
 * of required ones, which lets a case differ from a valid command line in one point. One test
 * leaves this path: it narrows the processors the thread may use, asks for the default thread
 * count and puts them back.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>

namespace reportsvc {
namespace {

// The smallest command line that parses. The public URL ends in a slash, which the parsed value
// must no longer have.
const std::vector<std::string> kRequired = {"--data",       "/srv/q",
                                            "--listen",     "127.0.0.1:8080",
                                            "--public-url", "https://reports.example.net/"};

// A name missing from env gives nullopt, which is how the parser sees an unset variable, as
// distinct from one set to an empty text.
Result<ParsedCommand> parse(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The database address is derived from the data folder: /srv/q gives sqlite:/srv/q/reports.db.
// Defaults must cause no warning.
TEST(SettingsTest, DefaultsAndRequiredValues) {
  auto parsed = parse(kRequired);
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  const Settings& s = parsed.Value.Values;
  EXPECT_EQ(s.ListenHost, "127.0.0.1");
  EXPECT_EQ(s.ListenPort, 8080);
  EXPECT_EQ(s.PublicURL, "https://reports.example.net");
  EXPECT_EQ(s.DatabaseURL, "sqlite:/srv/q/reports.db");
  EXPECT_EQ(s.CheckerVersion, "2.0.13");
  EXPECT_TRUE(parsed.Value.Warnings.empty());
  EXPECT_EQ(s.MaxBody, 1024u * 1024u);
  EXPECT_EQ(s.RetentionDays, 30);
  EXPECT_TRUE(s.SupportPasswordFile.empty());
  EXPECT_TRUE(s.TrustedProxies.empty());
}

// A cpuset (a container's, taskset's) that allows fewer processors than the
// machine has: the network threads follow what the service may use. Four
// allowed (or all, where there are fewer) give half of them.
TEST(SettingsTest, NetworkThreadsFollowTheProcessorsAllowed) {
  // Process ID 0 means the calling thread. Its mask is saved so that it can be put back below.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  int allowed = 0;
  // Takes processors only from the saved mask, since the thread may not be allowed to use others.
  // The numbers need not start at 0 or be adjacent.
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed < 4; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &some);
      ++allowed;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
  // The result is kept and the mask restored before anything is compared, so the later tests in
  // this process run with the processors they had.
  const int threads = defaultNetworkThreads();
  sched_setaffinity(0, sizeof before, &before);
  // Four allowed give 2 threads and three give 1; a single one would give 0, which is raised to 1.
  EXPECT_EQ(threads, std::max(allowed / 2, 1));
}

// The required settings come from variables alone here. Both "--name value" and "--name=value" are
// read, and brackets around an IPv6 host are dropped. The proxies are split at the comma and
// trimmed, while the provider prefixes stay one text as given.
TEST(SettingsTest, EnvironmentAndCommandLine) {
  auto parsed = parse({"--retention-days", "7", "--trusted-proxies=10.0.0.0/8, ::1"},
                      {{"QUORVEL_DATA", "/d"},
                       {"QUORVEL_LISTEN", "[::1]:9000"},
                       {"QUORVEL_PUBLIC_URL", "http://x.example"},
                       {"QUORVEL_RETENTION_DAYS", "90"},
                       {"QUORVEL_DATABASE", "postgresql://db/reports"},
                       {"QUORVEL_MAX_BODY", "2048"},
                       {"QUORVEL_PROVIDER_PREFIXES", "203.0.113.0/24, 2001:db8::/32"}});
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  const Settings& s = parsed.Value.Values;
  EXPECT_EQ(s.DataDir, "/d");
  EXPECT_EQ(s.ListenHost, "::1");
  EXPECT_EQ(s.ListenPort, 9000);
  EXPECT_EQ(s.RetentionDays, 7) << "the command line wins";
  EXPECT_EQ(s.DatabaseURL, "postgresql://db/reports");
  EXPECT_EQ(s.MaxBody, 2048u);
  EXPECT_EQ(s.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(s.ProviderPrefixes, "203.0.113.0/24, 2001:db8::/32");
}

// The first three cases each leave out one required option; those built by with() add one fault to
// a complete command line. For "missing value" the option stands last, so nothing follows it. Only
// the presence of an error is checked, not its wording.
TEST(SettingsTest, RefusesBadValues) {
  struct Case {
    const char* Label;
    std::vector<std::string> Args;
  } cases[] = {
      {"no data", {"--listen", "127.0.0.1:1", "--public-url", "http://x"}},
      {"no listen", {"--data", "/d", "--public-url", "http://x"}},
      {"no public URL", {"--data", "/d", "--listen", "127.0.0.1:1"}},
      {"port out of range", with({"--listen", "127.0.0.1:70000"})},
      {"listen without port", with({"--listen", "127.0.0.1"})},
      {"public URL without scheme", with({"--public-url", "reports.example.net"})},
      {"public URL with a quote", with({"--public-url", "http://x/\"a"})},
      {"unknown database", with({"--database", "mysql://x"})},
      {"max body not a number", with({"--max-body", "1M"})},
      {"max body beyond the reader's limit", with({"--max-body", "999999999"})},
      {"retention zero", with({"--retention-days", "0"})},
      {"negative create limit", with({"--create-limit", "-1"})},
      {"no network share", with({"--network-share", "0"})},
      {"a network share above the whole", with({"--network-share", "101"})},
      {"negative send rate", with({"--min-send-rate", "-1"})},
      {"certificate without key", with({"--tls-cert", "/c.pem"})},
      {"provider prefix too long", with({"--provider-prefixes", "203.0.113.0/33"})},
      {"provider prefix not an address", with({"--provider-prefixes", "hosting.example/24"})},
      {"unknown option", with({"--colour", "blue"})},
      {"missing value", with({"--checker-version"})},
      {"stray argument", with({"extra"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_TRUE(parse(c.Args).Err);
  }
  // The command line is complete here, so the error can come only from the variable.
  EXPECT_TRUE(parse(kRequired, {{"QUORVEL_MAX_BODY", "x"}}).Err)
      << "the environment is checked too";
}

// Help and backup need neither a listen address nor a public URL. The help text must name the
// options, some variables and the reasons for certain defaults, so changing those defaults means
// changing this list too.
TEST(SettingsTest, HelpAndBackup) {
  EXPECT_EQ(parse({"--help"}).Value.What, Command::Help);
  std::string help = settingsHelp();
  for (const char* name :
       {"--data", "--listen", "--public-url", "--database", "--checker-version", "--version",
        "--support-password-file", "--max-body", "--retention-days", "--tls-cert", "--tls-key",
        "--trusted-proxies", "--create-limit", "QUORVEL_DATA", "QUORVEL_PUBLIC_URL", "backup",
        // The shares' defaults and why, for an operator deciding on them.
        "--network-share PERCENT", "(default 25: it takes four networks", "--answer-memory BYTES",
        "(default 67108864)", "--min-send-rate BYTES", "(default 16384)"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // The destination is the argument right after the word backup, and the database is still found
  // through the data folder.
  auto backup = parse({"backup", "/tmp/copy.db", "--data", "/d"});
  ASSERT_FALSE(backup.Err) << backup.Err.text();
  EXPECT_EQ(backup.Value.What, Command::Backup);
  EXPECT_EQ(backup.Value.BackupDestination, "/tmp/copy.db");
  EXPECT_EQ(backup.Value.Values.DatabaseURL, "sqlite:/d/reports.db");
  EXPECT_TRUE(parse({"backup"}).Err);
}

// --version alone prints the service's own version; with a value it is the
// old spelling of --checker-version, which still works with a warning, as
// does its old variable, unless the new one is set.
TEST(SettingsTest, OwnVersionAndThePublishedCheckerVersion) {
  // With no value after it, --version asks for the service's own version, whether or not the
  // required options are there. In the third call the next argument is an option, so it must not
  // be taken as the value.
  EXPECT_EQ(parse({"--version"}).Value.What, Command::Version);
  EXPECT_EQ(parse(with({"--version"})).Value.What, Command::Version);
  EXPECT_EQ(parse({"--version", "--data", "/d"}).Value.What, Command::Version);
  // A warning depends on the old spelling being used, not on its value winning: --checker-version
  // beats the old variable and still warns. Only the new variable set beside the old one silences
  // it.
  struct Case {
    const char* Label;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    const char* Published;
    bool Warned;
  } cases[] = {
      {"new option", with({"--checker-version", "2.1.0"}), {}, "2.1.0", false},
      {"new variable", kRequired, {{"QUORVEL_CHECKER_VERSION", "2.1.1"}}, "2.1.1", false},
      {"old option", with({"--version", "2.1.2"}), {}, "2.1.2", true},
      {"old option inline", with({"--version=2.1.3"}), {}, "2.1.3", true},
      {"old variable", kRequired, {{"QUORVEL_VERSION", "2.1.4"}}, "2.1.4", true},
      {"new variable over the old",
       kRequired,
       {{"QUORVEL_VERSION", "2.1.4"}, {"QUORVEL_CHECKER_VERSION", "2.1.5"}},
       "2.1.5",
       false},
      {"command line over the old variable",
       with({"--checker-version", "2.1.6"}),
       {{"QUORVEL_VERSION", "2.1.4"}},
       "2.1.6",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto parsed = parse(c.Args, c.Env);
    ASSERT_FALSE(parsed.Err) << parsed.Err.text();
    // Shows that --version with a value sets the published version and lets the service run,
    // rather than asking for its own version.
    EXPECT_EQ(parsed.Value.What, Command::Run);
    EXPECT_EQ(parsed.Value.Values.CheckerVersion, c.Published);
    // Must stop the test on a wrong count, since Warnings[0] is read next. The warning has to name
    // the new option.
    ASSERT_EQ(parsed.Value.Warnings.size(), c.Warned ? 1u : 0u);
    if (c.Warned) {
      EXPECT_NE(parsed.Value.Warnings[0].find("--checker-version"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace reportsvc
