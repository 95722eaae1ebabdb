/*
 * Creates the event loops and deals them out in turn; release lets them run dry, while stop ends
 * them with handlers still pending.
 */
#include "http/network_loops.h"

#include <algorithm>

namespace reportsvc::serving {

NetworkLoops::NetworkLoops(int threads) {
  // At least one loop, since main() takes the first.
  const int count = std::max(threads, 1);
  for (int i = 0; i < count; ++i) {
    // One thread runs each loop.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

boost::asio::io_context& NetworkLoops::next() {
  boost::asio::io_context& loop = *loops_[next_];
  // With three loops the index runs 0, 1, 2, 0.
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void NetworkLoops::release() {
  for (Guard& guard : guards_) guard.reset();
}

void NetworkLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace reportsvc::serving
