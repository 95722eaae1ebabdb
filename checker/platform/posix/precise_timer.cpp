#include "platform/precise_timer.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace checker::platform {

namespace {

// steady_clock is CLOCK_MONOTONIC here, so its readings are absolute times
// of that clock.
class NanosleepTimer : public PreciseTimer {
 public:
  void sleepUntil(TimePoint t) override {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (since < 0) return;
    timespec when{static_cast<time_t>(since / 1'000'000'000),
                  static_cast<long>(since % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
  }
  std::string kind() const override { return "clock_nanosleep"; }
};

}  // namespace

std::unique_ptr<PreciseTimer> openPreciseTimer() {
  return std::make_unique<NanosleepTimer>();
}

}  // namespace checker::platform
