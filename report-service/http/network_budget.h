// Bounds bytes that every connection draws on (request bodies, rendered
// answers): a limit in all, and a share of it that one client network (an
// IPv4 /24 or IPv6 /64, after the trusted-proxy walk) may hold, so that no
// network can take the last of it from the others. Bytes are reserved
// before they are held and given back when their request is done.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace reportsvc {

// What one network may hold of a limit: percent of it, but never less than
// floor (so one request of the largest allowed size still fits), and never
// more than the limit itself.
std::uint64_t networkShareOf(std::uint64_t limit, std::int64_t percent, std::uint64_t floor = 0);

class NetworkBudget {
 public:
  NetworkBudget(std::uint64_t limit, std::uint64_t perNetwork);
  NetworkBudget(const NetworkBudget&) = delete;
  NetworkBudget& operator=(const NetworkBudget&) = delete;

  // Bytes held until it is destroyed (movable, so it can follow the request
  // to a worker).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    void release();

   private:
    friend class NetworkBudget;
    NetworkBudget* budget_ = nullptr;
    std::string network_;
    std::uint64_t bytes_ = 0;
  };

  enum class Refusal { None, Total, Network };

  // Reserves bytes for network; when they do not fit, nothing is reserved
  // and the answer says which bound refused them.
  Refusal tryReserve(const std::string& network, std::uint64_t bytes, Reservation& reservation);
  // Counts bytes whatever the bounds say: an answer that must go out
  // (a stored create's receipt) still counts against what others may take.
  void reserve(const std::string& network, std::uint64_t bytes, Reservation& reservation);
  // Which bound is reached already for network (None: there is room). A
  // network holds no room while what it was last refused would still not
  // fit, so an answer need not be made only to be refused again.
  Refusal exhausted(const std::string& network);

  std::uint64_t used();
  std::uint64_t perNetwork() const { return perNetwork_; }

 private:
  // Counts bytes as held by network; the caller holds mutex_.
  void take(const std::string& network, std::uint64_t bytes);
  // Makes reservation the holder of bytes already taken; called without
  // mutex_, since the reservation it replaces gives its bytes back.
  void handOver(const std::string& network, std::uint64_t bytes, Reservation& reservation);
  void give(const std::string& network, std::uint64_t bytes);

  const std::uint64_t limit_;
  const std::uint64_t perNetwork_;
  std::mutex mutex_;
  std::uint64_t used_ = 0;
  struct Held {
    std::uint64_t Bytes = 0;
    std::uint64_t LastRefused = 0;  // bytes of its last reservation its share refused
  };
  std::unordered_map<std::string, Held> byNetwork_;  // only networks holding bytes
};

}  // namespace reportsvc
