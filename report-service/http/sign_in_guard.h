// Password guessing: after kSignInFailures wrong sign-ins from one /24 or
// /64 within kSignInWindowMs, that network is refused until the window
// passes. A right password from elsewhere still works.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace reportsvc {

inline constexpr int kSignInFailures = 10;
inline constexpr std::int64_t kSignInWindowMs = 10 * 60 * 1000;

// Safe from several threads; constant time per call.
class SignInGuard {
 public:
  // Seconds until sign-ins from address's network are heard again; 0 when
  // they are now.
  std::int64_t lockedSeconds(std::string_view address, std::int64_t nowMs);
  // Counts a wrong sign-in from address.
  void failed(std::string_view address, std::int64_t nowMs);

 private:
  struct Failures {
    // The times of the last kSignInFailures failures, oldest at Next once full.
    std::array<std::int64_t, kSignInFailures> AtMs{};
    int Count = 0;
    int Next = 0;
  };
  Failures* find(const std::string& network, std::int64_t nowMs);

  std::mutex mutex_;
  // Two generations of one window each: a network with no failure for a
  // whole window has nothing that still counts, so the older map is dropped.
  std::int64_t generationStartMs_ = 0;
  std::unordered_map<std::string, Failures> current_;
  std::unordered_map<std::string, Failures> previous_;
};

}  // namespace reportsvc
