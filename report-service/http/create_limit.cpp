#include "http/create_limit.h"

namespace reportsvc {

bool CreateLimiter::allow(const std::string& address, std::int64_t nowMs) {
  if (perHour_ <= 0) return true;
  std::lock_guard lock(mutex_);
  if (windows_.size() >= kSweepAt) {
    std::erase_if(windows_,
                  [&](const auto& item) { return nowMs - item.second.StartMs >= kWindowMs; });
  }
  Window& window = windows_[address];
  if (window.Count == 0 || nowMs - window.StartMs >= kWindowMs) {
    window.StartMs = nowMs;
    window.Count = 0;
  }
  if (window.Count >= perHour_) return false;
  ++window.Count;
  return true;
}

}  // namespace reportsvc
