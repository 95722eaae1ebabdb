// A timer that calls work every period until stopped.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace reportsvc::serving {

class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
 public:
  RepeatingTimer(boost::asio::io_context& io, std::chrono::seconds period,
                 std::function<void()> work)
      : timer_(boost::asio::make_strand(io)), period_(period), work_(std::move(work)) {}

  // The first call comes at once when now is set, else after one period.
  void start(bool now) {
    timer_.expires_after(now ? std::chrono::seconds(0) : period_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      if (self->work_) self->work_();
      self->start(false);
    });
  }
  void stop() {
    boost::asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::seconds period_;
  std::function<void()> work_;
  bool stopped_ = false;
};

}  // namespace reportsvc::serving
