// Return traces in every storage: the claim that lets one instance of many
// ask a responder once per player network and target, and the routes kept
// beside their reports until retention takes both.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage_backends.h"

namespace reportsvc::testing {
namespace {

// Everything but the time follows from n, so a test can call this again with any time, as in
// reportNumbered(1, 0).ID, to get the ID of a report it stored earlier. Up to n = 8999 the ID
// stays at 8 characters and the key hash at 64.
NewReport reportNumbered(int n, std::int64_t createdMs) {
  NewReport report;
  report.ID = "RTR" + std::to_string(1000 + n) + "Q";
  report.Token = "tok-return-" + std::to_string(n) + "-Zx9_aQ3-vL2wN8pR5tY7uK4e";
  report.KeyHash = std::string(60, 'b') + std::to_string(1000 + n);
  report.Document = R"({"servers":[]})";
  report.ClientAddress = "198.51.100." + std::to_string(n);
  report.CreatedMs = createdMs;
  return report;
}

// Runs every test below once per backend, each time on a store made in SetUp. Tests reach it
// through storage_, and may call open() again for a second storage on the same data.
class ReturnRoutesTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().Make();
    ASSERT_FALSE(store_->error()) << store_->error().text();
    storage_ = open();
    ASSERT_NE(storage_, nullptr);
  }

  // ASSERT macros need a function returning void, so a failed open is only recorded here and the
  // caller must check the pointer for null before using it.
  std::unique_ptr<Storage> open() {
    auto opened = store_->open();
    EXPECT_FALSE(opened.Err) << opened.Err.text();
    return std::move(opened.Value);
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  void create(const NewReport& report) {
    auto created = storage_->create(report);
    ASSERT_FALSE(created.Err) << created.Err.text();
    ASSERT_EQ(created.Value, CreateOutcome::Created);
  }

  std::vector<StoredReturnRoute> routesOf(const std::string& id) {
    auto found = storage_->returnRoutes(id);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value;
  }

  // Members are destroyed in reverse order, so storage_ goes before the store it was opened from.
  // Keep this order.
  std::unique_ptr<StoreUnderTest> store_;
  std::unique_ptr<Storage> storage_;
};

// The end of a claim is exclusive: one made until 301000 still holds at 300999 and is free at
// 301000. A refused attempt must not extend it either: the second and third steps ask for 302000
// and 600999, yet the claim can be taken at 301000.
TEST_P(ReturnRoutesTest, AClaimIsHeldUntilItExpires) {
  struct Step {
    const char* Network;
    const char* Host;
    std::int64_t Port;
    std::int64_t Now, Until;
    bool Taken;
  };
  // The steps share one storage and build on each other, so their order matters.
  const Step steps[] = {
      {"198.51.100.0/24", "game.example", 27015, 1000, 301000, true},
      {"198.51.100.0/24", "game.example", 27015, 2000, 302000, false},    // held
      {"198.51.100.0/24", "game.example", 27015, 300999, 600999, false},  // a ms before it ends
      {"198.51.100.0/24", "game.example", 27016, 2000, 302000, true},     // another port
      {"198.51.100.0/24", "other.example", 27015, 2000, 302000, true},    // another host
      {"203.0.113.0/24", "game.example", 27015, 2000, 302000, true},      // another network
      {"198.51.100.0/24", "game.example", 27015, 301000, 601000, true},   // expired: taken again
      {"198.51.100.0/24", "game.example", 27015, 301001, 601001, false},  // by the new one
  };
  for (const Step& step : steps) {
    auto claimed =
        storage_->claimReturnTrace(step.Network, step.Host, step.Port, step.Now, step.Until);
    ASSERT_FALSE(claimed.Err) << claimed.Err.text();
    EXPECT_EQ(claimed.Value, step.Taken)
        << step.Network << " " << step.Host << ":" << step.Port << " at " << step.Now;
  }
}

// Two instances (two storages on one database), several threads each,
// racing for the same claims: each claim goes to exactly one caller.
TEST_P(ReturnRoutesTest, RacingInstancesTakeEachClaimOnce) {
  std::unique_ptr<Storage> other = open();
  ASSERT_NE(other, nullptr);
  constexpr int kRounds = 12;
  constexpr int kThreadsPerInstance = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A network of its own for each round, so that claims won in earlier rounds, which have not
    // expired, don't decide this one.
    const std::string network = "198.51." + std::to_string(round) + ".0/24";
    std::atomic<int> taken{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsPerInstance; ++t) {
      Storage* storage = t % 2 ? other.get() : storage_.get();
      // The storage pointer is copied because it changes with each turn of the loop; what is
      // captured by reference outlives the threads, which are joined within the round.
      threads.emplace_back([&, storage] {
        while (!go.load()) std::this_thread::yield();
        // All callers give the same time and end, so no claim can expire during the race and a
        // second winner can only mean the claim was not atomic.
        auto claimed = storage->claimReturnTrace(network, "game.example", 27015, 5000, 305000);
        if (claimed.Err) ++failed;
        if (claimed.Value) ++taken;
      });
    }
    // The threads spin until now, so that they make their calls close together rather than one
    // after another as they are started.
    go = true;
    for (std::thread& thread : threads) thread.join();
    // Losing the race must be reported as an ordinary false, not as an error from the storage.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(taken.load(), 1) << "round " << round;
  }
}

TEST_P(ReturnRoutesTest, RoutesStayBesideTheirReportByTarget) {
  create(reportNumbered(1, 1'700'000'000'000));
  create(reportNumbered(2, 1'700'000'000'000));
  const std::string id = reportNumbered(1, 0).ID;
  const StoredReturnRoute first{
      id,
      "game.example",
      27015,
      "198.51.100.1",
      1'700'000'010'000,
      R"({"target":"198.51.100.1","hops":[{"ttl":1,"ip":"203.0.113.1","ms":[0.412],"lost":0}],)"
      R"("ends":"reached","error":""})",
      ""};
  // Differs from the first in its port, which makes it another target of the same report. It has
  // an error in place of a trace, with non-ASCII text and quotes that must come back unchanged.
  const StoredReturnRoute refused{id,
                                  "game.example",
                                  27016,
                                  "198.51.100.1",
                                  1'700'000'011'000,
                                  "",
                                  "refused: target private — «ответ» \"quoted\""};
  for (const StoredReturnRoute& route : {first, refused}) {
    auto stored = storage_->storeReturnRoute(route);
    ASSERT_FALSE(stored.Err) << stored.Err.text();
    EXPECT_TRUE(stored.Value);
  }
  EXPECT_EQ(routesOf(id), (std::vector<StoredReturnRoute>{first, refused}));
  // The second report exists but was given no routes, so this shows that routes are looked up by
  // report.
  EXPECT_TRUE(routesOf(reportNumbered(2, 0).ID).empty());

  // A later trace of the same target replaces the earlier one.
  StoredReturnRoute again = first;
  // This moves the trace to 1'700'000'410'000, later than the refused one at 1'700'000'011'000. It
  // is still expected first below, so routes are not listed by the time they were traced.
  again.TracedMs += 400'000;
  again.Trace = R"({"target":"198.51.100.1","hops":[],"ends":"silent","error":""})";
  ASSERT_TRUE(storage_->storeReturnRoute(again).Value);
  EXPECT_EQ(routesOf(id), (std::vector<StoredReturnRoute>{again, refused}));

  // A report that is gone (or never was) gets none.
  StoredReturnRoute orphan = first;
  orphan.ReportID = "NOSUCH99";
  auto stored = storage_->storeReturnRoute(orphan);
  ASSERT_FALSE(stored.Err) << stored.Err.text();
  // A missing report is told by a false value without an error, and the route is not kept.
  EXPECT_FALSE(stored.Value);
  EXPECT_TRUE(routesOf("NOSUCH99").empty());
}

TEST_P(ReturnRoutesTest, AKeyHashNamesItsReport) {
  const NewReport report = reportNumbered(3, 1'700'000'000'000);
  create(report);
  auto found = storage_->reportIDOfKey(report.KeyHash);
  ASSERT_FALSE(found.Err) << found.Err.text();
  EXPECT_EQ(found.Value, report.ID);
  // Key hashes made by reportNumbered start with 'b', so this one matches no report; the answer is
  // an empty ID, not an error.
  auto missing = storage_->reportIDOfKey(std::string(64, 'f'));
  ASSERT_FALSE(missing.Err) << missing.Err.text();
  EXPECT_EQ(missing.Value, "");
}

TEST_P(ReturnRoutesTest, RetentionTakesTheRoutesAndClaimsWithTheReports) {
  create(reportNumbered(4, 1000));    // old
  create(reportNumbered(5, 900000));  // kept
  const std::string oldID = reportNumbered(4, 0).ID, keptID = reportNumbered(5, 0).ID;
  // The old report's route was traced after the cutoff: it goes with it.
  ASSERT_TRUE(storage_->storeReturnRoute({oldID, "h", 1, "198.51.100.4", 600000, "{}", ""}).Value);
  ASSERT_TRUE(storage_->storeReturnRoute({keptID, "h", 1, "198.51.100.5", 900100, "{}", ""}).Value);
  // The two claims end on either side of the cutoff of 500000, at 2000 and 700000. Both are tried
  // again at 1500, before either end, so expiry alone would refuse both; the first can succeed
  // only because its record was deleted.
  ASSERT_TRUE(storage_->claimReturnTrace("198.51.100.0/24", "h", 1, 1000, 2000).Value);
  ASSERT_TRUE(storage_->claimReturnTrace("203.0.113.0/24", "h", 1, 1000, 700000).Value);

  auto deleted = storage_->deleteCreatedBefore(500000);
  ASSERT_FALSE(deleted.Err) << deleted.Err.text();
  // Counts reports only: the route and the claim removed by the same call are not included.
  EXPECT_EQ(deleted.Value, 1);
  EXPECT_TRUE(routesOf(oldID).empty());
  EXPECT_EQ(routesOf(keptID).size(), 1u);
  // The claim that ended before the cutoff is gone, so even a clock that
  // went back finds it free; the other still holds.
  EXPECT_TRUE(storage_->claimReturnTrace("198.51.100.0/24", "h", 1, 1500, 3000).Value);
  EXPECT_FALSE(storage_->claimReturnTrace("203.0.113.0/24", "h", 1, 1500, 3000).Value);
}

// The backend's name becomes part of the test name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, ReturnRoutesTest, ::testing::ValuesIn(storageBackends()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace reportsvc::testing
