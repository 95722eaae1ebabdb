// The processors this process may run on. A cpuset (a container's, or
// taskset's) may allow fewer than the machine has, and threads past those
// only wait their turn.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace reportsvc {

inline unsigned usableProcessors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace reportsvc
