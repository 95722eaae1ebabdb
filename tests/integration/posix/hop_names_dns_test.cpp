// Hop names through the system resolver, against the fake DNS server of
// tests/support/posix/run_with_fake_dns (records: fixtures/hop_names_dns.txt).
// These run only inside that runner's network namespace: anywhere else a
// reverse lookup would reach the machine's own resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/reverse_lookup.h"
#include "platform/startup.h"
#include "trace/resolve.h"

namespace checker {
namespace {

using Seconds = std::chrono::duration<double>;

class HopNamesDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* inside = std::getenv("CHECKER_TEST_FAKE_DNS");
    if (inside == nullptr || std::string(inside) != "1")
      GTEST_SKIP() << "runs only inside run_with_fake_dns (ctest: HopNamesFakeDNS)";
    // The lookups run in a started process, as in the program.
    platform::startProcess();
  }
};

std::vector<HopInfo> hopsFor(const std::vector<std::string>& addresses) {
  std::vector<HopInfo> hops;
  for (const std::string& address : addresses) {
    HopInfo hop;
    hop.TTL = static_cast<std::int64_t>(hops.size()) + 1;
    hop.IP = address;
    hop.Lost = address.empty();
    hops.push_back(hop);
  }
  return hops;
}

std::vector<std::string> hostsOf(const std::vector<HopInfo>& hops) {
  std::vector<std::string> hosts;
  for (const HopInfo& hop : hops) hosts.push_back(hop.Host);
  return hosts;
}

// Runs resolveHosts and gives back the names and the seconds it took.
std::vector<std::string> resolveTimed(const std::vector<std::string>& addresses, double& took) {
  auto start = std::chrono::steady_clock::now();
  std::vector<HopInfo> hops = resolveHosts(hopsFor(addresses));
  took = Seconds(std::chrono::steady_clock::now() - start).count();
  return hostsOf(hops);
}

TEST_F(HopNamesDNS, ReverseLookupGivesTheFirstNameOrFails) {
  Result<std::string> name = platform::reverseLookupName("192.0.2.1");
  EXPECT_FALSE(name.Err) << name.Err.text();
  EXPECT_EQ(name.Value, "gw.lan.example");
  name = platform::reverseLookupName("2001:db8::1");
  EXPECT_FALSE(name.Err) << name.Err.text();
  EXPECT_EQ(name.Value, "v6.example");
  EXPECT_TRUE(platform::reverseLookupName("198.51.100.4").Err);  // NXDOMAIN
  EXPECT_TRUE(platform::reverseLookupName("not an address").Err);
  EXPECT_TRUE(platform::reverseLookupName("").Err);
}

TEST_F(HopNamesDNS, NamesAreSetAndMissingOnesStayEmpty) {
  double took = 0;
  std::vector<std::string> hosts =
      resolveTimed({"192.0.2.1", "", "198.51.100.1", "203.0.113.7", "2001:db8::1", "198.51.100.4",
                    "198.51.100.3", "192.0.2.1"},
                   took);
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"gw.lan.example", "", "core1.isp.example", "game.example",
                                      "v6.example", "", "", "gw.lan.example"}));
  EXPECT_LT(took, 4.0);  // the silent one is given up at 2 s
}

TEST_F(HopNamesDNS, ALookupSlowerThanTwoSecondsLeavesOnlyItsHopEmpty) {
  double took = 0;
  std::vector<std::string> hosts = resolveTimed({"198.51.100.2", "192.0.2.1", "203.0.113.7"}, took);
  EXPECT_EQ(hosts, (std::vector<std::string>{"", "gw.lan.example", "game.example"}));
  EXPECT_GE(took, 1.9);
  // Given up at the 2 s limit, not after the 8 s the server takes; the
  // margin between the two leaves a loaded machine seconds to spare.
  EXPECT_LT(took, 6.0);
}

TEST_F(HopNamesDNS, TwentyHopsTakeAboutOneLimit) {
  std::vector<std::string> addresses;
  std::vector<std::string> expected;
  for (int i = 101; i <= 120; ++i) {
    addresses.push_back("203.0.113." + std::to_string(i));
    expected.push_back(i <= 110 ? "hop" + std::to_string(i) + ".example" : "");
  }
  double took = 0;
  EXPECT_EQ(resolveTimed(addresses, took), expected);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 4.0);  // all at once: 1 s answers and 2 s limits, not twenty in a row
}

}  // namespace
}  // namespace checker
