// The network threads' event loops: one io_context per thread, so a
// connection lives on one thread and its handlers, and the answer a worker
// hands back, wake that thread alone rather than whichever loop thread is
// idle (each such wake was a context switch on a busy machine).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace reportsvc::serving {

class NetworkLoops {
 public:
  explicit NetworkLoops(int threads);
  NetworkLoops(const NetworkLoops&) = delete;
  NetworkLoops& operator=(const NetworkLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // The loop of the listener, the timers and the signals.
  boost::asio::io_context& main() { return *loops_.front(); }
  boost::asio::io_context& at(std::size_t index) { return *loops_[index]; }
  // The loop for the next connection, in turn; called from the listener's
  // strand only.
  boost::asio::io_context& next();
  // Lets each loop end once its work is done (at a graceful stop).
  void release();
  // Stops every loop now (after the grace period).
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // keep a loop without connections running
  std::size_t next_ = 0;
};

}  // namespace reportsvc::serving
