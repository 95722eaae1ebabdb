// The process start-up comes before the first hop-name worker. What start-up
// sets up lasts for the life of the process, so the case runs in a process
// of its own, in which it has not run yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/startup.h"
#include "trace/resolve.h"

namespace checker {
namespace {

using namespace std::chrono_literals;

int namedHops(const std::vector<HopInfo>& hops) {
  int named = 0;
  for (const HopInfo& hop : hops) named += hop.Host.empty() ? 0 : 1;
  return named;
}

// Two hops' names asked for before the start-up and again after it. Says
// what happened on standard error and exits 0 when no lookup ran before the
// start-up and every one ran after it.
[[noreturn]] void lookUpAroundStartUp() {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ReverseLookup lookup = [calls](const std::string& address) -> Result<std::string> {
    ++*calls;
    return {"name-of-" + address, Error::none()};
  };
  std::vector<HopInfo> hops(2);
  hops[0].TTL = 1;
  hops[0].IP = "192.0.2.1";
  hops[1].TTL = 2;
  hops[1].IP = "192.0.2.2";

  bool startedBefore = platform::processStarted();
  int namedBefore = namedHops(resolveHostsWith(hops, lookup, 30s));
  int callsBefore = calls->load();
  platform::startProcess();
  bool startedAfter = platform::processStarted();
  int namedAfter = namedHops(resolveHostsWith(hops, lookup, 30s));
  std::fprintf(stderr,
               "before start-up: started %d, lookups %d, names %d; after: started %d, names %d\n",
               startedBefore, callsBefore, namedBefore, startedAfter, namedAfter);
  std::fflush(stderr);
  bool ordered =
      !startedBefore && callsBefore == 0 && namedBefore == 0 && startedAfter && namedAfter == 2;
  // No exit handlers: the child only reports.
  std::_Exit(ordered ? 0 : 1);
}

TEST(StartUpDeathTest, NoHopNameWorkerStartsBeforeTheProcessStartUp) {
  // A new process from the start (fork would copy this one's start-up).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lookUpAroundStartUp(), ::testing::ExitedWithCode(0),
              "before start-up: started 0, lookups 0, names 0; after: started 1, names 2");
}

}  // namespace
}  // namespace checker
