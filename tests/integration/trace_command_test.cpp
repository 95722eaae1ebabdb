// The trace command run against a stand-in put first on the search path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_command.h"
#include "platform/system.h"
#include "test_paths.h"
#include "trace/trace.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandDir;
using test::ScopedEnv;
using Seconds = std::chrono::duration<double>;

// Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture(const std::string& name) {
  return checker::test::fixturesDir() + "/" + name;
}

// Builds an expected hop for comparison. A lost hop is written with an empty address and zero
// time, as in hop(2, "", 0, true).
HopInfo hop(std::int64_t ttl, std::string ip, std::int64_t ms, bool lost = false) {
  HopInfo h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Ms = ms;
  h.Lost = lost;
  return h;
}

class TraceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.install("fake_command", platform::traceCommand("x").Program); }
  // The time starts running at this call, so tests call it right in the argument list of
  // traceICMP(), after their setup.
  Deadline in(Duration d) { return Deadline::fromNow(platform::systemClock(), d); }
  std::filesystem::path argsFile() const { return dir_.dir() / "args.txt"; }

  FakeCommandDir dir_;
};

TEST_F(TraceCommandTest, RunsTheCommandWithItsArgumentsAndParsesTheOutput) {
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile().string());
  ScopedEnv output("FAKE_CMD_OUTPUT_FILE", fixture("trace_windows_english.txt"));
  ScopedEnv noise("FAKE_CMD_STDERR", "1 99 ms 192.0.2.99\n");  // standard error is not read
  std::vector<HopInfo> hops = traceICMP(in(10s), "203.0.113.7");
  ASSERT_EQ(hops.size(), 6u);
  EXPECT_EQ(hops[1], hop(2, "198.51.100.1", 5));
  // The trace follows the IPv4 route that the probes test ("-4" first).
  const std::string expectedArgs = std::string(platform::osWord()) == "windows"
                                       ? "-4\n-d\n-h\n20\n-w\n1000\n203.0.113.7\n"
                                       : "-4\n-n\n-m\n20\n-w\n1\n203.0.113.7\n";
  EXPECT_EQ(readFile(argsFile()), expectedArgs + "stdin-empty\n");
}

TEST_F(TraceCommandTest, SlowHopsAreCollectedToTheEnd) {
  ScopedEnv output("FAKE_CMD_OUTPUT_FILE", fixture("trace_linux_traceroute.txt"));
  ScopedEnv slow("FAKE_CMD_SLOW_MS", "150");
  std::vector<HopInfo> hops = traceICMP(in(20s), "203.0.113.7");
  ASSERT_EQ(hops.size(), 7u);
  // A time of 0 with Lost unset: zero alone does not mark a hop as lost.
  EXPECT_EQ(hops.front(), hop(1, "192.0.2.1", 0));
  EXPECT_EQ(hops.back(), hop(7, "203.0.113.7", 22));
}

TEST_F(TraceCommandTest, AHangingCommandIsKilledAtTheDeadlineAndItsHopsKept) {
  ScopedEnv output("FAKE_CMD_OUTPUT",
                   "traceroute to 203.0.113.7 (203.0.113.7), 20 hops max\n"
                   " 1  192.0.2.1  1.1 ms  1.0 ms  1.0 ms\n"
                   " 2  * * *\n");
  ScopedEnv hang("FAKE_CMD_HANG_MS", "60000");
  auto start = std::chrono::steady_clock::now();
  std::vector<HopInfo> hops = traceICMP(in(3s), "203.0.113.7");
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  // The header line gives no hop, the times 1.1, 1.0 and 1.0 ms give 1, and three stars give a
  // lost hop. What was printed before the kill is kept.
  EXPECT_EQ(hops, (std::vector<HopInfo>{hop(1, "192.0.2.1", 1), hop(2, "", 0, true)}));
  // The command would hang for 60 seconds, so the bounds show that it was stopped, and not before
  // its deadline.
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 10.0);
}

TEST_F(TraceCommandTest, SlowHopsAreCutAtTheDeadline) {
  std::string lines;
  // Twenty lines at 400 ms each need about 8 seconds, so a deadline of 3 seconds falls in the
  // middle of the output.
  for (int i = 1; i <= 20; ++i) lines += std::to_string(i) + " 5 ms 198.51.100.1\n";
  ScopedEnv output("FAKE_CMD_OUTPUT", lines);
  ScopedEnv slow("FAKE_CMD_SLOW_MS", "400");
  std::vector<HopInfo> hops = traceICMP(in(3s), "198.51.100.1");
  EXPECT_GE(hops.size(), 1u);
  EXPECT_LT(hops.size(), 20u);
  // How many hops arrive depends on the machine, but those kept must be an unbroken start of the
  // route, numbered from 1.
  for (std::size_t i = 0; i < hops.size(); ++i)
    EXPECT_EQ(hops[i], hop(static_cast<std::int64_t>(i + 1), "198.51.100.1", 5));
}

TEST_F(TraceCommandTest, CodePage866OutputIsDecoded) {
  ScopedEnv output("FAKE_CMD_OUTPUT_FILE", fixture("trace_windows_russian_cp866.txt"));
  std::vector<HopInfo> hops = traceICMP(in(10s), "203.0.113.7");
  ASSERT_EQ(hops.size(), 6u);
  EXPECT_EQ(hops[4], hop(5, "203.0.113.9", 17));
  EXPECT_EQ(hops[5], hop(6, "198.51.100.66", 9));
}

TEST_F(TraceCommandTest, AnErrorStatusStillYieldsWhatWasPrinted) {
  {
    // The exit status is 1, yet the hop printed before the failure is returned, and the error line
    // after it adds none.
    ScopedEnv output("FAKE_CMD_OUTPUT", " 1  192.0.2.1  3.0 ms\nsendto: Network is unreachable\n");
    ScopedEnv exit("FAKE_CMD_EXIT", "1");
    EXPECT_EQ(traceICMP(in(10s), "203.0.113.7"), std::vector<HopInfo>{hop(1, "192.0.2.1", 3)});
  }
  {
    ScopedEnv output("FAKE_CMD_OUTPUT", "Unable to resolve target system name nosuch.example.\r\n");
    ScopedEnv errors("FAKE_CMD_STDERR", "nosuch.example: Name or service not known\n");
    ScopedEnv exit("FAKE_CMD_EXIT", "2");
    EXPECT_TRUE(traceICMP(in(10s), "nosuch.example").empty());
  }
}

TEST_F(TraceCommandTest, NothingStartsAfterTheDeadlineOrForABadHost) {
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile().string());
  // A valid hop line, so a command started by mistake would give one hop and not an empty route.
  ScopedEnv output("FAKE_CMD_OUTPUT", "1 5 ms 192.0.2.1\n");
  Deadline passed(platform::systemClock(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(traceICMP(passed, "192.0.2.1").empty());
  // Names that look like options, an empty one, ones with spaces or a semicolon, and an IPv6
  // address with a zone are all turned down before a command is started.
  for (const char* host : {"-f", "--help", "", "a b", "host;rm", "192.0.2.1 -m 1", "fe80::1%lo"})
    EXPECT_TRUE(traceICMP(in(10s), host).empty()) << host;
  EXPECT_FALSE(std::filesystem::exists(argsFile()));
  // The same run with a good host and time left does start the command.
  EXPECT_EQ(traceICMP(in(10s), "192.0.2.1").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(argsFile()));
}

TEST(TraceCommandMissing, GivesAnEmptyRoute) {
  // The search path holds nothing but this empty directory, so a trace command installed on the
  // machine cannot be found either.
  FakeCommandDir empty(/*onlyThisDir=*/true);
  EXPECT_TRUE(traceICMP(Deadline::fromNow(platform::systemClock(), 10s), "192.0.2.1").empty());
}

}  // namespace
}  // namespace checker
