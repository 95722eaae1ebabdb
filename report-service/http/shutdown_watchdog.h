// Bounds a graceful stop: once asked, the requests in flight get a grace
// period, after which the event loop is stopped regardless.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace reportsvc::serving {

class ShutdownWatchdog {
 public:
  ShutdownWatchdog(boost::asio::io_context& io, std::chrono::seconds grace);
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

  boost::asio::io_context& io_;
  std::chrono::seconds grace_;
  std::mutex mutex_;
  std::condition_variable signal_;
  bool stopAsked_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace reportsvc::serving
