// Caps simultaneous connections: per client network (an IPv4 /24 or an IPv6
// /64, so one host cannot dodge the cap by rotating through its own
// addresses) and in total. Trusted proxies are exempt from the per-network
// cap: every connection behind them comes from them, and their own limits
// serve.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace reportsvc {

class ConnectionLimit {
 public:
  ConnectionLimit(std::int64_t perNetwork, std::int64_t total)
      : perNetwork_(perNetwork), total_(total) {}

  // A connection's place, given back when it is destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(ConnectionLimit* limit, std::string network)
        : limit_(limit), network_(std::move(network)) {}
    Slot(Slot&& other) noexcept : limit_(other.limit_), network_(std::move(other.network_)) {
      other.limit_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    void release();
    ConnectionLimit* limit_ = nullptr;
    std::string network_;  // empty: exempt from the per-network cap
  };

  enum class Admission { Admitted, TotalFull, NetworkFull };
  // Takes a place for a connection from peer; anything but Admitted says
  // which cap is reached.
  Admission tryAdmit(const boost::asio::ip::address& peer, bool exempt, Slot& slot);

  // The key of peer's network: its first 3 bytes (IPv4, also IPv4-mapped
  // IPv6) or first 8 bytes (IPv6), as text.
  static std::string networkOf(const boost::asio::ip::address& peer);

 private:
  void release(const std::string& network);

  const std::int64_t perNetwork_;
  const std::int64_t total_;
  std::mutex mutex_;
  std::int64_t open_ = 0;
  std::unordered_map<std::string, std::int64_t> perNetworkOpen_;
};

}  // namespace reportsvc
