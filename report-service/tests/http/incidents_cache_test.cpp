// The incidents /metrics exports: computed once per refresh interval and
// server list, and never kept when the computation failed.
#include <gtest/gtest.h>

#include "http/incidents_cache.h"

namespace reportsvc {
namespace {

TEST(IncidentsCache, ComputesOncePerIntervalAndServerList) {
  IncidentsCache cache(15'000);
  int computed = 0;
  bool fail = false;
  auto compute = [&]() -> Result<Incidents> {
    ++computed;
    if (fail) return {{}, Error::make(ErrorKind::Internal, "storage down")};
    Incidents incidents;
    incidents.Reports = computed;
    return {incidents, Error::none()};
  };
  struct Ask {
    const char* List;
    std::int64_t AtMs;
    bool Fail;
    int Computed;  // computations so far, after this one
    std::int64_t Reports;
  };
  const Ask asks[] = {
      {"[a]", 100'000, false, 1, 1},  // the first
      {"[a]", 114'999, false, 1, 1},  // within the interval: the kept one
      {"[b]", 114'999, false, 2, 2},  // another server list
      {"[b]", 129'999, false, 3, 3},  // the interval is over
      {"[b]", 100'000, false, 4, 4},  // a clock that went back
      {"[b]", 200'000, true, 5, 0},   // failed: nothing kept ...
      {"[b]", 200'001, false, 6, 6},  // ... so the next one computes
  };
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.AtMs);
    fail = ask.Fail;
    auto got = cache.get(ask.List, ask.AtMs, compute);
    EXPECT_EQ(static_cast<bool>(got.Err), ask.Fail);
    EXPECT_EQ(computed, ask.Computed);
    if (!ask.Fail) {
      EXPECT_EQ(got.Value.Reports, ask.Reports);
    }
  }
}

}  // namespace
}  // namespace reportsvc
