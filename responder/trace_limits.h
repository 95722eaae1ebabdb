// How many return traces run at once, and how often one destination /24 is
// traced: an authenticated client still cannot make the responder flood a
// network with probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace responder {

enum class LimitRefusal { None, Concurrent, Network };

class TraceLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // At most concurrent traces at once, and perNetwork started per /24 in
  // any minute. At most networks /24s are remembered; when more are in use
  // within the minute new ones are refused.
  TraceLimits(std::size_t concurrent, std::size_t perNetwork, std::size_t networks = 4096);

  // Takes a slot for a trace to target (host byte order), or says which
  // limit stands in the way. Each None must be followed by one finish().
  LimitRefusal start(std::uint32_t target, Clock::time_point now);
  void finish();

 private:
  std::size_t concurrent_;
  std::size_t perNetwork_;
  std::size_t networks_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::unordered_map<std::uint32_t, std::deque<Clock::time_point>> started_;  // by /24
};

}  // namespace responder
