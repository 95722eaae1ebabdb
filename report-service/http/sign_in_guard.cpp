/*
 * Keeps the latest failure times of each network in a ring and derives the lock from the oldest of
 * them. Both public methods reduce the address to its network, take the mutex and go through find,
 * whose returned pointer is valid only under that lock.
 */
#include "http/sign_in_guard.h"

#include "diagnosis/address_prefix.h"

namespace reportsvc {

SignInGuard::Failures* SignInGuard::find(const std::string& network, std::int64_t nowMs) {
  if (nowMs - generationStartMs_ >= kSignInWindowMs) {
    previous_ = std::move(current_);
    current_ = {};
    // No call came during the second window, or it would have rotated the maps, so the entries
    // just moved are already too old.
    if (nowMs - generationStartMs_ >= 2 * kSignInWindowMs) previous_ = {};
    generationStartMs_ = nowMs;
  }
  if (auto it = current_.find(network); it != current_.end()) return &it->second;
  if (auto it = previous_.find(network); it != previous_.end()) {
    Failures moved = it->second;
    previous_.erase(it);
    return &(current_[network] = moved);
  }
  return nullptr;
}

std::int64_t SignInGuard::lockedSeconds(std::string_view address, std::int64_t nowMs) {
  std::string network = playerNetwork(address);
  if (network.empty()) network = std::string(address);
  std::lock_guard lock(mutex_);
  const Failures* failures = find(network, nowMs);
  if (!failures || failures->Count < kSignInFailures) return 0;
  const std::int64_t oldest = failures->AtMs[static_cast<std::size_t>(failures->Next)];
  const std::int64_t leftMs = oldest + kSignInWindowMs - nowMs;
  // Rounds up: 1 ms left gives 1 second, since 0 would mean unlocked.
  return leftMs > 0 ? (leftMs + 999) / 1000 : 0;
}

void SignInGuard::failed(std::string_view address, std::int64_t nowMs) {
  std::string network = playerNetwork(address);
  if (network.empty()) network = std::string(address);
  std::lock_guard lock(mutex_);
  Failures* failures = find(network, nowMs);
  if (!failures) failures = &current_[network];
  failures->AtMs[static_cast<std::size_t>(failures->Next)] = nowMs;
  failures->Next = (failures->Next + 1) % kSignInFailures;
  if (failures->Count < kSignInFailures) ++failures->Count;
}

}  // namespace reportsvc
