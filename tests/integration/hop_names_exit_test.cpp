// Lookups still running in the background when the program ends must not
// crash it or hold it up.
#include <gtest/gtest.h>

#include <chrono>

#include "checker/platform/process.h"
#include "fake_command.h"

namespace checker {
namespace {

using namespace std::chrono_literals;

TEST(HopNamesAtExit, ProgramEndsCleanlyWithLookupsStillRunning) {
  test::FakeCommandDir dir(/*onlyThisDir=*/true);
  dir.install("hop_names_at_exit", "hop_names_at_exit");
  auto start = std::chrono::steady_clock::now();
  platform::ProcessOutcome outcome = platform::runProcess("hop_names_at_exit", {"20"}, start + 30s);
  EXPECT_EQ(outcome.How, platform::ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, "returned with 20 hops\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace checker
