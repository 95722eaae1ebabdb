/*
 * Keeps a running total of reserved bytes and a count per client network, both under one mutex. A
 * reservation takes its bytes through tryReserve or reserve and gives them back through give()
 * when it is released, destroyed or replaced, so each byte taken is returned once. The budget must
 * outlive its reservations, since they point back to it.
 */
#include "http/network_budget.h"

#include <algorithm>

namespace reportsvc {

std::uint64_t networkShareOf(std::uint64_t limit, std::int64_t percent, std::uint64_t floor) {
  // Divides before multiplying so that a large limit does not overflow, and adds the remainder's
  // part separately: 30 percent of 250 is 2 * 30 + 50 * 30 / 100 = 75. With a floor of 100 the
  // answer is 100, but for a limit of 80 it is 80.
  const std::uint64_t share = limit / 100 * static_cast<std::uint64_t>(percent) +
                              limit % 100 * static_cast<std::uint64_t>(percent) / 100;
  return std::min(limit, std::max(share, floor));
}

NetworkBudget::NetworkBudget(std::uint64_t limit, std::uint64_t perNetwork)
    : limit_(limit), perNetwork_(std::min(limit, perNetwork)) {}

NetworkBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), network_(std::move(other.network_)), bytes_(other.bytes_) {
  // The source forgets the budget, so its destructor gives nothing back a second time.
  other.budget_ = nullptr;
}

NetworkBudget::Reservation& NetworkBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back first; overwriting the fields would leave them counted for
    // good.
    release();
    budget_ = other.budget_;
    network_ = std::move(other.network_);
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void NetworkBudget::Reservation::release() {
  if (budget_) budget_->give(network_, bytes_);
  budget_ = nullptr;
}

NetworkBudget::Refusal NetworkBudget::tryReserve(const std::string& network, std::uint64_t bytes,
                                                 Reservation& reservation) {
  {
    std::lock_guard lock(mutex_);
    // Compares by subtraction, as used_ + bytes could wrap around; the first test keeps limit_ -
    // bytes from going below zero. Bytes that reservation already holds still count here, and on a
    // refusal it keeps them.
    if (bytes > limit_ || used_ > limit_ - bytes) return Refusal::Total;
    auto found = byNetwork_.find(network);
    const std::uint64_t held = found == byNetwork_.end() ? 0 : found->second.Bytes;
    if (bytes > perNetwork_ || held > perNetwork_ - bytes) {
      // Noted only for a network that holds bytes, since an entry without any would have nothing
      // to remove it later.
      if (found != byNetwork_.end()) found->second.LastRefused = bytes;
      return Refusal::Network;
    }
    take(network, bytes);
  }
  handOver(network, bytes, reservation);
  return Refusal::None;
}

void NetworkBudget::reserve(const std::string& network, std::uint64_t bytes,
                            Reservation& reservation) {
  {
    std::lock_guard lock(mutex_);
    take(network, bytes);
  }
  handOver(network, bytes, reservation);
}

void NetworkBudget::take(const std::string& network, std::uint64_t bytes) {
  used_ += bytes;
  byNetwork_[network].Bytes += bytes;
}

void NetworkBudget::handOver(const std::string& network, std::uint64_t bytes,
                             Reservation& reservation) {
  // Outside the lock: a reservation given over releases what it held.
  Reservation made;
  made.budget_ = this;
  made.network_ = network;
  made.bytes_ = bytes;
  reservation = std::move(made);
}

NetworkBudget::Refusal NetworkBudget::exhausted(const std::string& network) {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_) return Refusal::Total;
  auto found = byNetwork_.find(network);
  if (found == byNetwork_.end()) return Refusal::None;
  const Held& held = found->second;
  // With a share of 100, 60 held and 50 refused, 50 is more than the 40 left, so the network
  // counts as full; once it holds 50 or less it has room again. The first test also covers
  // reserve() having gone past the share, where the subtraction would wrap.
  if (held.Bytes >= perNetwork_ || held.LastRefused > perNetwork_ - held.Bytes)
    return Refusal::Network;
  return Refusal::None;
}

std::uint64_t NetworkBudget::used() {
  std::lock_guard lock(mutex_);
  return used_;
}

void NetworkBudget::give(const std::string& network, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  auto found = byNetwork_.find(network);
  if (found == byNetwork_.end()) return;
  found->second.Bytes -= bytes;
  // Dropping the entry at zero keeps the map from growing with every network seen, and forgets the
  // last refusal with it.
  if (found->second.Bytes == 0) byNetwork_.erase(found);
}

}  // namespace reportsvc
