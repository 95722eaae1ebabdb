// Report creates per client address, so one address cannot fill the disk.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace reportsvc {

// A fixed one-hour window per address. Safe from several threads.
class CreateLimiter {
 public:
  // perHour 0: no limit.
  explicit CreateLimiter(std::int64_t perHour) : perHour_(perHour) {}

  // Counts one create for address at nowMs; false when it is over the limit
  // (the refused create is not counted).
  bool allow(const std::string& address, std::int64_t nowMs);

 private:
  struct Window {
    std::int64_t StartMs = 0;
    std::int64_t Count = 0;
  };
  static constexpr std::int64_t kWindowMs = 3600 * 1000;
  // The table is swept of ended windows when it grows past this, so a flood
  // of addresses costs bounded memory.
  static constexpr std::size_t kSweepAt = 100000;

  std::int64_t perHour_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace reportsvc
