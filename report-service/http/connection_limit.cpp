/*
 * Counts open connections in total and per network under one mutex. tryAdmit raises the counts and
 * hands them to a Slot, whose destruction or reassignment lowers them again through release, so a
 * ConnectionLimit must outlive its slots.
 */
#include "http/connection_limit.h"

#include "diagnosis/address_prefix.h"

namespace reportsvc {

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = other.limit_;
    network_ = std::move(other.network_);
    // The source forgets the limit, so one place is not given back twice.
    other.limit_ = nullptr;
  }
  return *this;
}

void ConnectionLimit::Slot::release() {
  if (limit_) limit_->release(network_);
  limit_ = nullptr;
}

// The same /24 or /64 as the create limits count.
std::string ConnectionLimit::networkOf(const boost::asio::ip::address& peer) {
  return playerNetwork(peer.to_string());
}

ConnectionLimit::Admission ConnectionLimit::tryAdmit(const boost::asio::ip::address& peer,
                                                     bool exempt, Slot& slot) {
  std::string network = exempt ? std::string() : networkOf(peer);
  {
    std::lock_guard lock(mutex_);
    // Tested before the map is touched, so a refusal for the total adds no entry.
    if (open_ >= total_) return Admission::TotalFull;
    if (!exempt) {
      auto& count = perNetworkOpen_[network];
      if (count >= perNetwork_)
        return Admission::NetworkFull;  // count > 0 here: the entry was there already
      ++count;
    }
    ++open_;
  }
  // Outside the lock: a slot given over releases what it held.
  slot = Slot(this, std::move(network));
  return Admission::Admitted;
}

// Locks mutex_ itself, which is not recursive: calling it with the lock held would deadlock.
void ConnectionLimit::release(const std::string& network) {
  std::lock_guard lock(mutex_);
  --open_;
  if (network.empty()) return;
  auto found = perNetworkOpen_.find(network);
  // Dropping a network at zero keeps the map to networks with open connections.
  if (found != perNetworkOpen_.end() && --found->second == 0) perNetworkOpen_.erase(found);
}

}  // namespace reportsvc
