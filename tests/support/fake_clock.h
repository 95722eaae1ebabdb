// A monotonic clock that moves only when slept on or advanced by the test.
#pragma once

#include <vector>

#include "platform/clock.h"

namespace checker::test {

class FakeClock : public platform::Clock {
 public:
  platform::TimePoint now() override { return now_; }
  void sleepFor(platform::Duration d) override {
    sleeps_.push_back(d);
    if (d > platform::Duration::zero()) now_ += d + extraPerSleep_;
  }
  void advance(platform::Duration d) { now_ += d; }
  // Every sleep takes this much longer than asked (a slow tick).
  void setExtraPerSleep(platform::Duration d) { extraPerSleep_ = d; }
  const std::vector<platform::Duration>& sleeps() const { return sleeps_; }

 private:
  platform::TimePoint now_{std::chrono::hours(1000)};
  platform::Duration extraPerSleep_{};
  std::vector<platform::Duration> sleeps_;
};

}  // namespace checker::test
