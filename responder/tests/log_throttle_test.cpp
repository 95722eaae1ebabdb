#include "log_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace responder {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, EachKindHasItsOwnWindowAndNote) {
  std::vector<std::string> written;
  LogThrottle throttle(2, 10s, [&](std::string_view line) { written.emplace_back(line); });
  auto t = LogThrottle::Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) throttle.line("flood", "flood " + std::to_string(i), t);
  // Another kind still gets its lines while the first one is suppressed.
  throttle.line("other", "other 0", t + 1s);
  throttle.flush(t + 5s);  // no window has ended yet
  EXPECT_EQ(written, (std::vector<std::string>{"flood 0", "flood 1", "other 0"}));

  written.clear();
  throttle.flush(t + 10s);
  EXPECT_EQ(written, (std::vector<std::string>{"suppressed 3 more 'flood' lines in 10 s"}));
  // A new window: lines again, and the final flush names what it left out.
  written.clear();
  for (int i = 5; i < 8; ++i) throttle.line("flood", "flood " + std::to_string(i), t + 11s);
  throttle.flush(t + 12s, true);
  EXPECT_EQ(written, (std::vector<std::string>{"flood 5", "flood 6",
                                               "suppressed 1 more 'flood' line in 2 s"}));
}

}  // namespace
}  // namespace responder
