// Bounds the bytes of request bodies held at once, across all connections,
// so many slow uploads cannot take the memory: a body is read only once its
// bytes are reserved, and they are given back when its request is done.
#pragma once

#include <atomic>
#include <cstdint>

namespace reportsvc {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  // Bytes reserved until it is destroyed (movable, so it can follow the
  // request to a worker).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    void release() {
      if (budget_) budget_->used_.fetch_sub(bytes_);
      budget_ = nullptr;
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Reserves bytes; false (and nothing reserved) when they do not fit.
  bool tryReserve(std::uint64_t bytes, Reservation& reservation) {
    std::uint64_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    reservation = Reservation(this, bytes);
    return true;
  }

  std::uint64_t used() const { return used_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace reportsvc
