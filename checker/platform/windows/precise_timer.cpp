#include "platform/precise_timer.h"

#include <chrono>
#include <thread>

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace checker::platform {

namespace {

using namespace std::chrono_literals;

// The last stretch of every wait is spent yielding rather than sleeping:
// even a 1 ms timer may wake a little late, and a stream's schedule error
// is measured in microseconds.
constexpr Duration kYieldFor = 1ms;

using TimePeriodCall = UINT(WINAPI*)(UINT);

// winmm is not imported: it is loaded from System32 only when the system
// has no high-resolution timer, and its two calls are looked up by name.
class TimePeriod {
 public:
  TimePeriod() {
    module_ = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) return;
    auto begin = reinterpret_cast<TimePeriodCall>(
        reinterpret_cast<void*>(GetProcAddress(module_, "timeBeginPeriod")));
    end_ = reinterpret_cast<TimePeriodCall>(
        reinterpret_cast<void*>(GetProcAddress(module_, "timeEndPeriod")));
    if (begin && end_ && begin(1) == 0 /* TIMERR_NOERROR */) active_ = true;
  }
  ~TimePeriod() {
    if (active_) end_(1);
    if (module_) FreeLibrary(module_);
  }
  TimePeriod(const TimePeriod&) = delete;
  TimePeriod& operator=(const TimePeriod&) = delete;
  bool active() const { return active_; }

 private:
  HMODULE module_ = nullptr;
  TimePeriodCall end_ = nullptr;
  bool active_ = false;
};

class WindowsTimer : public PreciseTimer {
 public:
  WindowsTimer() {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    if (!timer_) {
      period_ = std::make_unique<TimePeriod>();
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
  }
  ~WindowsTimer() override {
    if (timer_) CloseHandle(timer_);
  }
  WindowsTimer(const WindowsTimer&) = delete;
  WindowsTimer& operator=(const WindowsTimer&) = delete;

  void sleepUntil(TimePoint t) override {
    Duration left = t - std::chrono::steady_clock::now();
    if (left > kYieldFor) wait(left - kYieldFor);
    while (std::chrono::steady_clock::now() < t) SwitchToThread();
  }
  std::string kind() const override {
    if (!period_) return "high-resolution waitable timer";
    return period_->active() ? "timeBeginPeriod(1)" : "default timer";
  }

 private:
  void wait(Duration d) {
    // Relative due times are negative, in 100 ns units.
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
    if (timer_ && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer_, INFINITE);
      return;
    }
    std::this_thread::sleep_for(d);
  }

  HANDLE timer_ = nullptr;
  std::unique_ptr<TimePeriod> period_;
};

}  // namespace

std::unique_ptr<PreciseTimer> openPreciseTimer() {
  return std::make_unique<WindowsTimer>();
}

}  // namespace checker::platform
