/*
 * Tests how the responder's command line is parsed and how its key is loaded. The option tests
 * pass argument lists to parseOptions and check the parsed values or the error. The key tests
 * write real files under /tmp, because ownership and mode are part of what loadKey judges, and
 * replace the environment with FakeEnvironment. Tests of both groups also search error texts for
 * pieces of the key, since an error must not reveal it.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace responder {
namespace {

// Exactly 32 bytes, the length loadKey accepts. The upper-case tail sets the end apart from the
// middle, so a search for the last eight characters finds the end of the key and nothing else.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// Covers both spellings, "--port value" and "--port=value". Repeated --port and --bind options add
// to their lists in the order given, and one --port may hold several ports separated by commas.
TEST(ResponderOptionsTest, PortsAddressesAndLimits) {
  auto parsed = parseOptions({"--port",    "27015,27016",
                              "--port=7",  "--bind",
                              "::1",       "--bind",
                              "127.0.0.1", "--udp-rate",
                              "2.5",       "--udp-burst",
                              "4",         "--connection-lifetime",
                              "3",         "--max-connections",
                              "10",        "--connections-per-source",
                              "4",         "--quality-rate",
                              "300",       "--quality-burst",
                              "50",        "--quality-sessions",
                              "9"});
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value.Ports, (std::vector<std::uint16_t>{27015, 27016, 7}));
  EXPECT_EQ(parsed.Value.BindAddresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
  EXPECT_DOUBLE_EQ(parsed.Value.UDPRate, 2.5);
  EXPECT_DOUBLE_EQ(parsed.Value.UDPBurst, 4);
  EXPECT_EQ(parsed.Value.LifetimeSeconds, 3);
  EXPECT_EQ(parsed.Value.MaxConnections, 10u);
  EXPECT_EQ(parsed.Value.ConnectionsPerSource, 4u);
  EXPECT_DOUBLE_EQ(parsed.Value.QualityRate, 300);
  EXPECT_DOUBLE_EQ(parsed.Value.QualityBurst, 50);
  EXPECT_EQ(parsed.Value.QualitySessions, 9u);
}

// Without --connections-per-source the cap is an eighth of --max-connections, kept at 1 or more:
// 100 / 8 gives 12, while 3 / 8 would give 0 and becomes 1. An explicit value is lowered to the
// overall cap, so 50 becomes 10.
TEST(ResponderOptionsTest, ConnectionsPerSourceFollowTheCap) {
  struct Case {
    std::vector<std::string> Args;
    std::size_t PerSource;
  };
  const Case cases[] = {
      {{}, 128},                                                            // an eighth of 1024
      {{"--max-connections", "100"}, 12},                                   // rounded down
      {{"--max-connections", "3"}, 1},                                      // never 0
      {{"--max-connections", "10", "--connections-per-source", "50"}, 10},  // never above the cap
  };
  for (const Case& c : cases) {
    // A port is mandatory, so each case gets one before its own arguments.
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto parsed = parseOptions(args);
    ASSERT_FALSE(parsed.Err) << parsed.Err.text();
    EXPECT_EQ(parsed.Value.ConnectionsPerSource, c.PerSource) << ::testing::PrintToString(c.Args);
  }
}

TEST(ResponderOptionsTest, DefaultsToAllIPv4Addresses) {
  auto parsed = parseOptions({"--port", "1"});
  ASSERT_FALSE(parsed.Err);
  EXPECT_EQ(parsed.Value.BindAddresses, (std::vector<std::string>{"0.0.0.0"}));
}

TEST(ResponderOptionsTest, RejectsBadInput) {
  // The first six cases have a missing or bad port. The others start with a valid port, so the
  // refusal must come from what follows it. "localhost" is among them because --bind takes numeric
  // addresses, not names.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port"},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "80,"},
      {"--port", "x"},
      {"--port", "1", "--bind", "localhost"},
      {"--port", "1", "--udp-rate", "0"},
      {"--port", "1", "--udp-rate", "nan"},
      {"--port", "1", "--udp-burst", "0.5"},
      {"--port", "1", "--connection-lifetime", "0"},
      {"--port", "1", "--connections-per-source", "0"},
      {"--port", "1", "--max-connections", "-1"},
      {"--port", "1", "--verbose"},
      {"--port", "1", "--quality-rate", "0"},
      {"--port", "1", "--quality-burst", "0.5"},
      {"--port", "1", "--quality-sessions", "0"},
  };
  for (const auto& args : cases) {
    auto parsed = parseOptions(args);
    EXPECT_TRUE(parsed.Err) << "accepted: " << ::testing::PrintToString(args);
  }
}

// Both spellings must fail, and the error must point to --key-file so that the user learns where
// the key belongs.
TEST(ResponderOptionsTest, KeyOnTheCommandLineIsRefusedWithoutEchoingIt) {
  for (auto args : {std::vector<std::string>{"--port", "1", "--key", kKey},
                    std::vector<std::string>{"--port", "1", "--key=" + kKey}}) {
    auto parsed = parseOptions(args);
    ASSERT_TRUE(parsed.Err);
    EXPECT_EQ(parsed.Err.text().find(kKey), std::string::npos);
    EXPECT_NE(parsed.Err.text().find("--key-file"), std::string::npos);
  }
}

// A key pasted where it does not belong is refused without being echoed;
// a mistyped option name is still named.
TEST(ResponderOptionsTest, StrayArgumentsAreNotEchoed) {
  // Puts the key in each place a slip could leave it: as a bare argument before or after the
  // options, as a port, as the second port of a list, as an address, and as an option name with
  // and without a value.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "1", kKey},
      {kKey, "--port", "1"},
      {"--port", kKey},
      {"--port", "1," + kKey},
      {"--port", "1", "--bind", kKey},
      {"--port", "1", "--" + kKey},
      {"--port", "1", "--" + kKey + "=x"},
  };
  for (const auto& args : cases) {
    auto parsed = parseOptions(args);
    ASSERT_TRUE(parsed.Err) << ::testing::PrintToString(args);
    // Searching for eight characters from each end also catches a message that quotes a shortened
    // argument, which a search for the whole key would miss.
    EXPECT_EQ(parsed.Err.text().find(kKey.substr(0, 8)), std::string::npos) << parsed.Err.text();
    EXPECT_EQ(parsed.Err.text().find(kKey.substr(24, 8)), std::string::npos) << parsed.Err.text();
  }
  // The counterpart to the cases above: hiding stray arguments must not make ordinary mistakes
  // hard to find, so a short unknown option is still quoted and a bad port is still described.
  EXPECT_NE(parseOptions({"--port", "1", "--verbose"}).Err.text().find("'--verbose'"),
            std::string::npos);
  EXPECT_NE(parseOptions({"--port", "x1"}).Err.text().find("not a port number"), std::string::npos);
}

TEST(ResponderOptionsTest, HelpNamesTheKeySources) {
  std::string usage = usageText();
  EXPECT_NE(usage.find(kKeyEnvironmentVariable), std::string::npos);
  EXPECT_NE(usage.find("--key-file"), std::string::npos);
}

// Passed to loadKey in place of the real environment, so the result does not depend on the
// variables of the shell running the tests. A missing name gives nullopt, which is distinct from a
// variable set to an empty string.
struct FakeEnvironment {
  std::map<std::string, std::string> Values;
  std::optional<std::string> operator()(const char* name) const {
    auto it = Values.find(name);
    if (it == Values.end()) return std::nullopt;
    return it->second;
  }
};

// Creates a file with the given content and returns its path; the caller removes it. mkstemp
// replaces the X characters in place and creates the file with mode 0600, which loadKey's privacy
// check accepts without a chmod.
std::string writeTemp(const std::string& content) {
  char path[] = "/tmp/responder_key_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Binary mode keeps "\r\n" as written. The stream is a temporary, so it is flushed and closed at
  // the end of this statement, before loadKey reads the file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ResponderKeyTest, FromFileOrEnvironment) {
  struct Case {
    std::string FileContent;  // empty: no --key-file
    std::string Environment;  // empty: variable unset
    bool Ok;
  };
  const std::vector<Case> cases = {
      {kKey, "", true},
      {kKey + "\n", "", true},
      {kKey + "\r\n", "", true},
      {"", kKey, true},
      {kKey + "\n\n", "", false},   // one line break only
      {kKey.substr(1), "", false},  // 31 bytes
      {"", kKey + "x", false},      // 33 bytes
      {kKey, kKey, false},          // both: ambiguous
      {"", "", false},              // none
  };
  for (const Case& c : cases) {
    Options options;
    std::string path;
    // path stays empty when no file is made, so the cleanup below removes only what this case
    // created.
    if (!c.FileContent.empty()) options.KeyFile = path = writeTemp(c.FileContent);
    FakeEnvironment env;
    if (!c.Environment.empty()) env.Values[kKeyEnvironmentVariable] = c.Environment;
    auto key = loadKey(options, env);
    EXPECT_EQ(!key.Err, c.Ok) << c.FileContent << "|" << c.Environment << ": " << key.Err.text();
    if (c.Ok) {
      EXPECT_EQ(key.Value, kKey);
    }
    // No error text ever carries the key or a long piece of it.
    EXPECT_EQ(key.Err.text().find(kKey.substr(0, 8)), std::string::npos) << key.Err.text();
    EXPECT_EQ(key.Err.text().find(kKey.substr(20, 8)), std::string::npos) << key.Err.text();
    if (!path.empty()) std::remove(path.c_str());
  }
}

// The key file must be a regular file of ours (or root's) that group and
// others can neither read nor write, and only a key's worth of it is read.
TEST(ResponderKeyTest, KeyFileMustBePrivate) {
  struct Case {
    const char* Name;
    std::string Content;
    mode_t Mode;
    uid_t Owner;  // -1: as made
    bool Ok;
  };
  // chown takes this value to mean "leave the owner unchanged", which makes it free to use as the
  // marker here.
  const uid_t kAsMade = static_cast<uid_t>(-1);
  // The test owns the files it makes and can open them even when others may too, so those refusals
  // must come from loadKey's own look at the mode. The oversized file begins with a valid key and
  // a line break, so accepting just its start would be wrong.
  const std::vector<Case> cases = {
      {"0600", kKey, 0600, kAsMade, true},
      {"0400", kKey + "\n", 0400, kAsMade, true},
      {"readable by others", kKey, 0604, kAsMade, false},
      {"readable by the group", kKey, 0640, kAsMade, false},
      {"writable by others", kKey, 0602, kAsMade, false},
      {"a key and more", kKey + "\n" + std::string(4096, 'x'), 0600, kAsMade, false},
      {"owned by someone else", kKey, 0600, 65534, false},
  };
  for (const Case& c : cases) {
    // Skipped before writeTemp runs, so no file is left behind.
    if (c.Owner != kAsMade && geteuid() != 0) continue;  // only root can give a file away
    Options options;
    options.KeyFile = writeTemp(c.Content);
    ASSERT_EQ(chmod(options.KeyFile.c_str(), c.Mode), 0);
    if (c.Owner != kAsMade) {
      ASSERT_EQ(chown(options.KeyFile.c_str(), c.Owner, static_cast<gid_t>(-1)), 0);
    }
    auto key = loadKey(options, FakeEnvironment{});
    EXPECT_EQ(!key.Err, c.Ok) << c.Name << ": " << key.Err.text();
    if (c.Ok) {
      EXPECT_EQ(key.Value, kKey) << c.Name;
    } else {
      // A refusal has to name the file, so that the operator knows which one to correct.
      EXPECT_NE(key.Err.text().find(options.KeyFile), std::string::npos) << c.Name;
    }
    std::remove(options.KeyFile.c_str());
  }
  // The path exists but is not a regular file, so it must be refused as well.
  Options directory;
  directory.KeyFile = "/tmp";
  EXPECT_TRUE(loadKey(directory, FakeEnvironment{}).Err);
}

// systemd hands credentials over in a directory of the service's own and
// may grant the service's user access through an ACL, whose mask shows in
// the group bits: such a file is trusted as it is.
TEST(ResponderKeyTest, SystemdCredentialDirectoryIsTrusted) {
  char directory[] = "/tmp/responder_credentials_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string path = std::string(directory) + "/key";
  std::ofstream(path) << kKey;
  // Group-readable, which is refused for an ordinary key file. The first loadKey below confirms
  // that, so the later success can only be due to the variable.
  ASSERT_EQ(chmod(path.c_str(), 0440), 0);
  Options options;
  options.KeyFile = path;
  FakeEnvironment env;
  EXPECT_TRUE(loadKey(options, env).Err);
  env.Values["CREDENTIALS_DIRECTORY"] = directory;
  auto key = loadKey(options, env);
  EXPECT_FALSE(key.Err) << key.Err.text();
  // A file elsewhere gains nothing from the variable.
  env.Values["CREDENTIALS_DIRECTORY"] = "/tmp/elsewhere";
  // The same file is refused again once the variable names another directory: the exemption
  // depends on where the file lies, not on the variable being set.
  EXPECT_TRUE(loadKey(options, env).Err);
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(directory);
}

// A file that cannot be opened is an error that names the path, not a silent fall back to the
// environment.
TEST(ResponderKeyTest, MissingFile) {
  Options options;
  options.KeyFile = "/nonexistent/key";
  auto key = loadKey(options, FakeEnvironment{});
  ASSERT_TRUE(key.Err);
  EXPECT_NE(key.Err.text().find("/nonexistent/key"), std::string::npos);
}

}  // namespace
}  // namespace responder
