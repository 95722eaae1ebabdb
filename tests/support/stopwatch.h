// Elapsed wall time of a step, for asserting time limits with tolerance.
#pragma once

#include <chrono>

namespace checker::test {

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace checker::test
