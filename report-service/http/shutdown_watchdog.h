// Bounds a graceful stop: once asked, the requests in flight get a grace
// period, after which the event loop is stopped regardless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace reportsvc::serving {

class ShutdownWatchdog {
 public:
  // stopLoops stops the event loops when the grace period has run out.
  ShutdownWatchdog(std::function<void()> stopLoops, std::chrono::seconds grace);
  // Marks the loop finished and joins the thread.
  ~ShutdownWatchdog();
  ShutdownWatchdog(const ShutdownWatchdog&) = delete;
  ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

  // Starts the grace period.
  void stopAsked();
  // The loop has ended by itself: nothing left to force.
  void finished();

 private:
  void watch();

  std::function<void()> stopLoops_;
  std::chrono::seconds grace_;
  std::mutex mutex_;
  std::condition_variable signal_;
  bool stopAsked_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace reportsvc::serving
