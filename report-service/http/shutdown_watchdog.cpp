/*
 * Runs a background thread that sleeps until a stop is asked for or the loop has ended, then waits
 * at most grace_ for finished() before it calls stopLoops_.
 */
#include "http/shutdown_watchdog.h"

#include "log.h"

namespace reportsvc::serving {

ShutdownWatchdog::ShutdownWatchdog(std::function<void()> stopLoops, std::chrono::seconds grace)
    : stopLoops_(std::move(stopLoops)), grace_(grace), thread_([this] { watch(); }) {}

ShutdownWatchdog::~ShutdownWatchdog() {
  finished();
  thread_.join();
}

void ShutdownWatchdog::stopAsked() {
  std::lock_guard lock(mutex_);
  stopAsked_ = true;
  signal_.notify_all();
}

void ShutdownWatchdog::finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  signal_.notify_all();
}

void ShutdownWatchdog::watch() {
  std::unique_lock lock(mutex_);
  signal_.wait(lock, [&] { return stopAsked_ || finished_; });
  if (finished_) return;
  if (!signal_.wait_for(lock, grace_, [&] { return finished_; })) {
    logLine("requests still running after the grace period; stopping anyway");
    // Runs with mutex_ held, so the callback must not call stopAsked() or finished().
    stopLoops_();
  }
}

}  // namespace reportsvc::serving
