// The ping fallback against a stand-in "ping" first on the search path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_command.h"
#include "platform/system.h"
#include "probes/icmp.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandDir;
using test::ScopedEnv;

Deadline target(Duration d = 60s) {
  return Deadline::fromNow(platform::systemClock(), d);
}

// An opener that fails each time, which leaves checkICMP only the ping command.
const ICMPOpener kNoEndpoint = [] { return Result<ICMPConn>{{}, Error::make("not allowed")}; };

class PingFallbackTest : public ::testing::Test {
 protected:
  FakeCommandDir dir_;
  void SetUp() override { dir_.install("fake_command", platform::pingCommand("x").Program); }
};

TEST_F(PingFallbackTest, Outputs) {
  struct Case {
    const char* Name;
    const char* Output;
    const char* Exit;
    // A time such as 14ms is taken from the output and <1ms counts as 1. The Russian and Linux
    // rows succeed without a time that is read, so the running time stands in. A non-zero exit
    // fails even with a good reply line, and so does exit 0 without one.
    std::int64_t Expected;  // -1: the running time; -2: the error
  } cases[] = {
      {"time=14ms", "Reply from 127.0.0.1: bytes=32 time=14ms TTL=57\r\n", "0", 14},
      {"time<1ms", "Reply from 127.0.0.1: bytes=32 time<1ms TTL=128\r\n", "0", 1},
      {"Russian", "Ответ от 127.0.0.1: число байт=32 время=14мс TTL=57\r\n", "0", -1},
      {"Linux", "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n", "0", -1},
      {"exit 1", "Reply from 127.0.0.1: bytes=32 time=14ms TTL=57\r\n", "1", -2},
      {"no reply line", "Reply from 192.0.2.1: Destination host unreachable.\r\n", "0", -2},
      {"nothing", "", "0", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedEnv output("FAKE_CMD_OUTPUT", c.Output);
    ScopedEnv exit("FAKE_CMD_EXIT", c.Exit);
    // Makes the running time at least 300 ms, so it cannot be mistaken for the 14 printed in the
    // output.
    ScopedEnv hang("FAKE_CMD_HANG_MS", "300");
    auto ms = pingViaCMD(target(), "127.0.0.1");
    if (c.Expected == -2) {
      ASSERT_TRUE(ms.Err);
      EXPECT_EQ(ms.Err.text(), "ping failed");
    } else if (c.Expected == -1) {
      ASSERT_FALSE(ms.Err);
      EXPECT_GE(ms.Value, 300);
      EXPECT_LT(ms.Value, 10000);
    } else {
      ASSERT_FALSE(ms.Err);
      EXPECT_EQ(ms.Value, c.Expected);
    }
  }
}

TEST_F(PingFallbackTest, OneEchoOverIPv4WithTheHostLast) {
  auto argsFile = dir_.dir() / "args.txt";
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile.string());
  ScopedEnv output("FAKE_CMD_OUTPUT", "time=3ms TTL=64\n");
  ASSERT_FALSE(pingViaCMD(target(), "game-1.example").Err);
  std::ifstream in(argsFile);
  std::stringstream read;
  read << in.rdbuf();
  // IPv4 like the other probes: a name with an IPv6 address is not pinged over IPv6.
  const std::string expected = std::string(platform::osWord()) == "windows"
                                   ? "-4\n-n\n1\n-w\n3000\ngame-1.example\n"
                                   : "-4\n-c\n1\n-W\n3\ngame-1.example\n";
  EXPECT_EQ(read.str(), expected + "stdin-empty\n");
}

TEST_F(PingFallbackTest, HangIsKilledAtTheTargetDeadline) {
  // The command would hang for 60 s, so returning within 10 s shows that the 700 ms deadline ended
  // it. The result is a timeout, not the missing reply that a failed command gives.
  ScopedEnv hang("FAKE_CMD_HANG_MS", "60000");
  Deadline deadline = target(700ms);
  auto start = std::chrono::steady_clock::now();
  ProtoResult result = checkICMP(deadline, "127.0.0.1", kNoEndpoint);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(result, (ProtoResult{false, 0, "таймаут"}));
}

TEST_F(PingFallbackTest, CheckWithoutEndpointUsesTheCommand) {
  ScopedEnv output("FAKE_CMD_OUTPUT", "Reply from 127.0.0.1: bytes=32 time=14ms TTL=57\r\n");
  EXPECT_EQ(checkICMP(target(), "127.0.0.1", kNoEndpoint), (ProtoResult{true, 14, ""}));
  // The output still holds a good reply line, so the exit code alone turns the result into a
  // failure.
  ScopedEnv exit("FAKE_CMD_EXIT", "1");
  EXPECT_EQ(checkICMP(target(), "127.0.0.1", kNoEndpoint), (ProtoResult{false, 0, "нет ответа"}));
}

TEST_F(PingFallbackTest, BadHostStartsNoCommand) {
  auto argsFile = dir_.dir() / "args.txt";
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile.string());
  ScopedEnv output("FAKE_CMD_OUTPUT", "time=3ms TTL=64\n");
  // A leading dash would be read by ping as an option, so such a host must be refused before the
  // command is built. Spaces, a semicolon and an empty host are refused too.
  for (const char* host : {"-c 1 127.0.0.1", "-f", "a b", "x;y", ""}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(pingViaCMD(target(), host).Err);
  }
  EXPECT_FALSE(std::filesystem::exists(argsFile));
}

}  // namespace
}  // namespace checker
