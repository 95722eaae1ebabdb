// The limits on what one client, one network and everyone together may ask
// of the service, on the limiters and through the API with the test's clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api_on_sqlite.h"
#include "http/api.h"
#include "http/create_limit.h"
#include "http/network_budget.h"
#include "http/token_buckets.h"
#include "service_process.h"
#include "storage/storage.h"

namespace reportsvc {
namespace {

constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kDay = 24 * kHour;

TEST(TokenBucketsTest, BurstThenOneTokenPerInterval) {
  TokenBuckets buckets(3, 1000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.takeOrWaitMs("a", 0), 0) << i;
  EXPECT_EQ(buckets.takeOrWaitMs("a", 0), 1000);
  EXPECT_EQ(buckets.takeOrWaitMs("a", 400), 600);
  EXPECT_EQ(buckets.takeOrWaitMs("b", 400), 0) << "another key has its own bucket";
  EXPECT_EQ(buckets.takeOrWaitMs("a", 1000), 0) << "one token back after one interval";
  EXPECT_EQ(buckets.takeOrWaitMs("a", 1000), 1000);
  // Long after, across generations, the bucket is full again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.takeOrWaitMs("a", 100000), 0) << i;
  EXPECT_GT(buckets.takeOrWaitMs("a", 100000), 0);
  // A key used in one generation and again in the next keeps its count.
  TokenBuckets slow(2, 10000);  // a generation is 20 s
  EXPECT_EQ(slow.takeOrWaitMs("k", 19000), 0);
  EXPECT_EQ(slow.takeOrWaitMs("k", 19000), 0);
  EXPECT_EQ(slow.takeOrWaitMs("k", 21000), 8000) << "moved to the new generation, still spent";
  TokenBuckets off(0, 1000);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(off.takeOrWaitMs("a", 0), 0);
}

// Each limit with the create that crosses it: the answer names the limit
// and how long to wait, and a refused create is not counted.
TEST(CreateLimiterTest, EachLimitRefusesTheCreateThatCrossesIt) {
  {
    CreateLimiter limiter(CreateLimits{2, 0, 0});
    EXPECT_EQ(limiter.admit("203.0.113.1", 0).RetryAfterSeconds, 0);
    EXPECT_EQ(limiter.admit("203.0.113.1", 0).RetryAfterSeconds, 0);
    auto refused = limiter.admit("203.0.113.1", 0);
    EXPECT_EQ(refused.Reason, "too many reports from this address");
    // Two creates refill in 48 hours: one every 24 hours.
    EXPECT_EQ(refused.RetryAfterSeconds, 24 * 3600);
    EXPECT_EQ(limiter.admit("203.0.113.2", 0).RetryAfterSeconds, 0);
    EXPECT_EQ(limiter.admit("203.0.113.1", kDay).RetryAfterSeconds, 0);
  }
  {
    // An IPv6 client rotating through its /64 counts as one network.
    CreateLimiter limiter(CreateLimits{2, 3, 0});
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(limiter.admit("2001:db8:0:1::" + std::to_string(i), 0).RetryAfterSeconds, 0);
    auto refused = limiter.admit("2001:db8:0:1::4", 0);
    EXPECT_EQ(refused.Reason, "too many reports from this network");
    EXPECT_EQ(refused.RetryAfterSeconds, 16 * 3600);
    EXPECT_EQ(limiter.admit("2001:db8:0:2::4", 0).RetryAfterSeconds, 0);
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(limiter.admit("198.51.100." + std::to_string(i), 0).RetryAfterSeconds, 0);
    EXPECT_GT(limiter.admit("198.51.100.200", 0).RetryAfterSeconds, 0);
  }
  {
    CreateLimiter limiter(CreateLimits{0, 0, 3});
    const std::int64_t start = 10 * 60 * 1000;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(limiter.admit("203.0.113." + std::to_string(i), start).RetryAfterSeconds, 0);
    auto refused = limiter.admit("198.51.100.7", start + 15000);
    EXPECT_EQ(refused.Reason, "the service takes no more reports this minute");
    EXPECT_EQ(refused.RetryAfterSeconds, 45);
    EXPECT_EQ(limiter.admit("198.51.100.7", start + 60000).RetryAfterSeconds, 0);
  }
}

// One network's share of the minute's budget: past it that network waits
// for the next minute, and the rest of the budget stays for the others.
TEST(CreateLimiterTest, ANetworkTakesOnlyItsShareOfTheMinute) {
  CreateLimiter limiter(CreateLimits{0, 0, 10, 3});
  const std::int64_t start = 5 * 60 * 1000;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(limiter.admit("198.51.100." + std::to_string(i + 1), start).RetryAfterSeconds, 0);
  auto refused = limiter.admit("198.51.100.99", start + 20000);
  EXPECT_EQ(refused.Reason, "the service takes no more reports from this network this minute");
  EXPECT_EQ(refused.Limit, CreateLimiter::Which::MinuteNetworkShare);
  EXPECT_EQ(refused.RetryAfterSeconds, 40);
  // The other networks share the remaining 7 of the minute.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(
        limiter.admit("2001:db8:" + std::to_string(i + 1) + "::1", start + 30000).RetryAfterSeconds,
        0)
        << i;
  EXPECT_EQ(limiter.admit("192.0.2.1", start + 30000).Limit, CreateLimiter::Which::Minute);
  EXPECT_EQ(limiter.admit("198.51.100.99", start + 60000).RetryAfterSeconds, 0) << "a new minute";
}

// What one network may hold of a budget every network draws on.
TEST(NetworkBudgetTest, ANetworkHoldsItsShareAndTheRestStaysForOthers) {
  using Refusal = NetworkBudget::Refusal;
  NetworkBudget budget(100, 25);
  NetworkBudget::Reservation a1, a2, b, c, d, e, forced;
  EXPECT_EQ(budget.tryReserve("a", 20, a1), Refusal::None);
  EXPECT_EQ(budget.tryReserve("a", 6, a2), Refusal::Network);
  EXPECT_EQ(budget.exhausted("a"), Refusal::Network) << "what was refused still does not fit";
  EXPECT_EQ(budget.tryReserve("a", 5, a2), Refusal::None);
  EXPECT_EQ(budget.exhausted("a"), Refusal::Network);
  EXPECT_EQ(budget.exhausted("b"), Refusal::None);
  EXPECT_EQ(budget.tryReserve("b", 25, b), Refusal::None);
  EXPECT_EQ(budget.tryReserve("c", 25, c), Refusal::None);
  EXPECT_EQ(budget.tryReserve("d", 26, d), Refusal::Total) << "75 held: 26 do not fit";
  EXPECT_EQ(budget.tryReserve("d", 25, d), Refusal::None);
  EXPECT_EQ(budget.exhausted("e"), Refusal::Total);
  budget.reserve("e", 10, forced);  // what must go out counts past the bounds
  EXPECT_EQ(budget.used(), 110u);
  forced.release();
  a1.release();
  EXPECT_EQ(budget.used(), 80u);
  EXPECT_EQ(budget.exhausted("a"), Refusal::None) << "what was refused fits again";
  EXPECT_EQ(budget.tryReserve("a", 20, a1), Refusal::None) << "given back, free again";
  {
    NetworkBudget::Reservation moved = std::move(b);
    b = std::move(moved);
  }
  EXPECT_EQ(budget.used(), 100u) << "a reservation moved is still one";
  b.release();
  EXPECT_EQ(budget.used(), 75u);

  const struct {
    std::uint64_t Limit;
    std::int64_t Percent;
    std::uint64_t Floor;
    std::uint64_t Share;
  } shares[] = {
      {64u << 20, 25, 1u << 20, 16u << 20},  // body memory: 16 MiB of 64
      {1500000, 25, 1u << 20, 1u << 20},     // never below one largest body
      {600, 25, 1, 150},                     // creates a minute
      {256, 25, 1, 64},                      // queue places
      {3, 25, 1, 1},
      {0, 25, 1, 0},  // a budget turned off stays off
      {100, 100, 0, 100},
  };
  for (const auto& c : shares)
    EXPECT_EQ(networkShareOf(c.Limit, c.Percent, c.Floor), c.Share) << c.Limit << " " << c.Percent;
}

// The defaults against an outage and against one client filling the disk.
TEST(CreateLimiterTest, DefaultsServeAnOutageAndBoundOneAddress) {
  const CreateLimits defaults;
  // The shipped settings give the same network share of the minute.
  const Settings settings;
  ASSERT_EQ(defaults.PerMinuteNetwork,
            static_cast<std::int64_t>(
                networkShareOf(settings.CreateBudget, settings.NetworkSharePercent, 1)));
  {
    // 500 players behind one /24, each from its own address, in 10 minutes,
    // and 450 behind one carrier-grade NAT address of another /24.
    CreateLimiter limiter(defaults);
    for (int i = 0; i < 500; ++i) {
      const std::string player = "198.51.100." + std::to_string(i % 250) + "";
      ASSERT_EQ(limiter.admit(player, i * 1200).RetryAfterSeconds, 0) << i;
    }
    for (int i = 0; i < 450; ++i)
      ASSERT_EQ(limiter.admit("203.0.113.77", i * 1200 + 600).RetryAfterSeconds, 0) << i;
  }
  {
    // One address creating as fast as it is let, once a minute for the 30
    // days of retention: 500 at once, then 10 an hour.
    CreateLimiter limiter(defaults);
    int taken = 0;
    for (std::int64_t at = 0; at < 30 * kDay; at += 60 * 1000)
      if (limiter.admit("203.0.113.9", at).RetryAfterSeconds == 0) ++taken;
    EXPECT_LE(taken, 500 + 30 * 24 * 500 / 48 + 1);
    EXPECT_GE(taken, 500 + 30 * 24 * 500 / 48 - 1);
  }
}

constexpr char kPassword[] = "support-password-1";

// The API on SQLite with the test's clock and default limits.
class LimitsThroughTheAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    const Settings defaults;
    const std::string failed = service_.open(
        defaults,
        CreateLimits{defaults.CreateLimit, defaults.CreateLimitNetwork, defaults.CreateBudget,
                     static_cast<std::int64_t>(
                         networkShareOf(defaults.CreateBudget, defaults.NetworkSharePercent, 1))},
        kPassword);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  Response send(const std::string& method, const std::string& target, const std::string& body,
                const std::string& client = "198.51.100.1") {
    return service_.handle(Request{method, target, body, client, "", ""});
  }

  std::string document() const {
    return checker::writeReport(reportsvc::testing::sampleReport(1, 3, "198.51.100.1"));
  }

  std::string header(const Response& response, const std::string& name) const {
    for (const auto& [key, value] : response.Headers)
      if (key == name) return value;
    return {};
  }

  reportsvc::testing::ApiOnSQLite service_;
};

// A pass sends one update per target: 64 at once, then two a second; the
// 65th gets 429 with Retry-After, and other reports are not held up.
TEST_F(LimitsThroughTheAPI, UpdatesPerReportKey) {
  const Response first = send("POST", "/api/report", document());
  const Response second = send("POST", "/api/report", document());
  ASSERT_EQ(first.Status, 200);
  const std::string key = checker::readReportReceipt(first.Body).Value.Key;
  const std::string otherKey = checker::readReportReceipt(second.Body).Value.Key;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(send("PUT", "/api/report/" + key, document()).Status, 200);
  const Response refused = send("PUT", "/api/report/" + key, document());
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(header(refused, "Retry-After"), "1");
  EXPECT_NE(refused.Body.find("too many updates"), std::string::npos) << refused.Body;
  EXPECT_EQ(send("PUT", "/api/report/" + otherKey, document()).Status, 200);
  service_.Now += 500;
  EXPECT_EQ(send("PUT", "/api/report/" + key, document()).Status, 200);
  EXPECT_EQ(send("PUT", "/api/report/" + key, document()).Status, 429);
  // Made-up keys are 404 however many, and spend nobody's tokens.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(
        send("PUT", "/api/report/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", document()).Status,
        404);
}

TEST_F(LimitsThroughTheAPI, CreatesPastTheBudgetGet429WithRetryAfter) {
  // The default budget, each create from its own network.
  for (int i = 0; i < service_.Config.CreateBudget; ++i) {
    const std::string client =
        "2001:db8:" + std::to_string(i / 100) + ":" + std::to_string(i % 100) + "::1";
    ASSERT_EQ(send("POST", "/api/report", document(), client).Status, 200) << i;
  }
  const Response refused = send("POST", "/api/report", document(), "203.0.113.200");
  EXPECT_EQ(refused.Status, 429);
  EXPECT_FALSE(header(refused, "Retry-After").empty());
  EXPECT_LE(std::stoi(header(refused, "Retry-After")), 60);
  service_.Now += 60 * 1000;
  EXPECT_EQ(send("POST", "/api/report", document(), "203.0.113.200").Status, 200);
}

// Ten wrong passwords from one /24 within ten minutes: that network gets 429
// with Retry-After, even with the right password, until the window passes;
// the right password from another network still works. Each failure is
// logged with the client address.
TEST_F(LimitsThroughTheAPI, PasswordGuessingLocksOutTheNetwork) {
  const std::string right = "Basic c3VwcG9ydDpzdXBwb3J0LXBhc3N3b3JkLTE=";  // support:kPassword
  const std::string wrong = "Basic eDp3cm9uZw==";                          // x:wrong
  auto get = [&](const std::string& client, const std::string& authorization) {
    return service_.handle(Request{"GET", "/support", "", client, authorization, ""});
  };
  const std::int64_t start = service_.Now;
  for (int i = 0; i < 10; ++i) {
    service_.Now = start + i * 1000;
    ASSERT_EQ(get("198.51.100." + std::to_string(10 + i), wrong).Status, 401) << i;
  }
  EXPECT_NE(service_.Log.find("support sign-in failed from 198.51.100.13"), std::string::npos)
      << service_.Log;
  const Response locked = get("198.51.100.200", right);
  EXPECT_EQ(locked.Status, 429);
  EXPECT_EQ(header(locked, "Retry-After"), std::to_string(600 - 9));
  EXPECT_EQ(get("198.51.101.1", right).Status, 200) << "another network";
  EXPECT_EQ(get("198.51.101.1", "").Status, 401) << "no credentials is not a failure";
  service_.Now = start + 10 * 60 * 1000 - 1;
  EXPECT_EQ(get("198.51.100.200", right).Status, 429);
  service_.Now = start + 10 * 60 * 1000;
  EXPECT_EQ(get("198.51.100.200", right).Status, 200) << "the first failure left the window";

  // One failure every 70 s never makes ten within ten minutes, so never
  // locks; the /64 of an IPv6 client is one network.
  for (int i = 0; i < 30; ++i) {
    service_.Now = start + kHour + i * 70 * 1000;
    ASSERT_EQ(get("2001:db8:5:5::" + std::to_string(i + 1), wrong).Status, 401) << i;
  }
  for (int i = 0; i < 10; ++i) get("2001:db8:7:7::" + std::to_string(i + 1), wrong);
  EXPECT_EQ(get("2001:db8:7:7:ffff::1", right).Status, 429);
  EXPECT_EQ(get("2001:db8:7:8::1", right).Status, 200);
}

}  // namespace
}  // namespace reportsvc
