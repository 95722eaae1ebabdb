#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/startup.h"
#include "trace/resolve.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// For lookups that all answer at once: the call returns when the last one
// has, so a wide limit costs nothing and keeps a loaded machine (or Wine
// starting threads) from turning a quick answer into a missed one.
constexpr auto kWideLimit = 30s;

HopInfo hop(std::int64_t ttl, std::string ip, bool lost = false) {
  HopInfo h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Ms = ttl * 10;
  h.Lost = lost;
  return h;
}

// What a fake lookup answers for one address: a name or a failure, after a
// pause. The fake owns everything it touches, since a lookup given up on
// runs on after the test.
struct Answer {
  std::string Name;
  bool Fails = false;
  std::chrono::milliseconds Delay{0};
};

struct FakeResolver {
  std::map<std::string, Answer> Answers;
  std::mutex Mutex;
  std::map<std::string, int> Calls;
  int totalCalls() {
    std::lock_guard<std::mutex> lock(Mutex);
    int n = 0;
    for (auto& [address, count] : Calls) n += count;
    return n;
  }
};

ReverseLookup fakeLookup(std::shared_ptr<FakeResolver> fake) {
  return [fake](const std::string& address) -> Result<std::string> {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(fake->Mutex);
      ++fake->Calls[address];
      auto it = fake->Answers.find(address);
      if (it == fake->Answers.end()) return {{}, Error::make("no name")};
      answer = it->second;
    }
    std::this_thread::sleep_for(answer.Delay);
    if (answer.Fails) return {{}, Error::make("resolver failed")};
    return {answer.Name, Error::none()};
  };
}

std::vector<std::string> hostsOf(const std::vector<HopInfo>& hops) {
  std::vector<std::string> hosts;
  for (const HopInfo& h : hops) hosts.push_back(h.Host);
  return hosts;
}

// The lookups run, as in the program, in a process whose start-up has run
// (start_up_test.cpp: before it, none do).
class ResolveHosts : public ::testing::Test {
 protected:
  void SetUp() override { platform::startProcess(); }
};

TEST_F(ResolveHosts, EmptyAndAddresslessListsStartNoLookup) {
  auto fake = std::make_shared<FakeResolver>();
  EXPECT_TRUE(resolveHostsWith({}, fakeLookup(fake), 1s).empty());
  std::vector<HopInfo> hops = {hop(1, "", true), hop(2, "192.0.2.1", true), hop(3, "")};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveHostsWith(hops, fakeLookup(fake), 1s), hops);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 0.5);
  EXPECT_EQ(fake->totalCalls(), 0);
}

TEST_F(ResolveHosts, NamesTrailingDotsAndFailures) {
  auto fake = std::make_shared<FakeResolver>();
  fake->Answers = {
      {"192.0.2.1", {"gw.example."}},
      {"192.0.2.2", {"core.example.."}},
      {"192.0.2.3", {"."}},
      {"192.0.2.4", {"edge.example"}},
      {"192.0.2.5", {"ignored.example", true}},
      {"2001:db8::1", {"v6.example."}},
  };
  std::vector<HopInfo> hops = {hop(1, "192.0.2.1"),    hop(2, "192.0.2.2"),  hop(3, "192.0.2.3"),
                               hop(4, "", true),       hop(5, "192.0.2.4"),  hop(6, "192.0.2.5"),
                               hop(7, "198.51.100.9"), hop(8, "2001:db8::1")};
  std::vector<HopInfo> got = resolveHostsWith(hops, fakeLookup(fake), kWideLimit);
  EXPECT_EQ(hostsOf(got), (std::vector<std::string>{"gw.example", "core.example.", "", "",
                                                    "edge.example", "", "", "v6.example"}));
  // Nothing but Host changes.
  for (std::size_t i = 0; i < hops.size(); ++i) {
    HopInfo expected = hops[i];
    expected.Host = got[i].Host;
    EXPECT_EQ(got[i], expected);
  }
}

TEST_F(ResolveHosts, SameAddressTwiceIsLookedUpTwice) {
  auto fake = std::make_shared<FakeResolver>();
  fake->Answers = {{"192.0.2.1", {"gw.example"}}};
  std::vector<HopInfo> got =
      resolveHostsWith({hop(1, "192.0.2.1"), hop(2, "192.0.2.1")}, fakeLookup(fake), kWideLimit);
  EXPECT_EQ(hostsOf(got), (std::vector<std::string>{"gw.example", "gw.example"}));
  std::lock_guard<std::mutex> lock(fake->Mutex);
  EXPECT_EQ(fake->Calls["192.0.2.1"], 2);
}

TEST_F(ResolveHosts, AnswersInReverseOrderLandOnTheirHops) {
  auto fake = std::make_shared<FakeResolver>();
  std::vector<HopInfo> hops;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    std::string address = "198.51.100." + std::to_string(i + 1);
    names.push_back("hop" + std::to_string(i + 1) + ".example");
    // The first hop answers last.
    fake->Answers[address] = {names.back(), false, std::chrono::milliseconds(60 * (5 - i))};
    hops.push_back(hop(i + 1, address));
  }
  EXPECT_EQ(hostsOf(resolveHostsWith(hops, fakeLookup(fake), kWideLimit)), names);
}

TEST_F(ResolveHosts, SlowLookupLeavesItsHopEmptyAndOthersSet) {
  auto fake = std::make_shared<FakeResolver>();
  // The fast lookups have the whole 5 s limit to run on a loaded machine
  // (Wine has been seen to start a thread more than 2 s late); the slow one
  // takes far longer than the limit, so giving up at the limit is told from
  // waiting for it with seconds to spare.
  fake->Answers = {{"192.0.2.1", {"fast.example"}},
                   {"192.0.2.2", {"slow.example", false, 30s}},
                   {"192.0.2.3", {"fast2.example", false, 100ms}}};
  std::vector<HopInfo> hops = {hop(1, "192.0.2.1"), hop(2, "192.0.2.2"), hop(3, "192.0.2.3")};
  auto start = std::chrono::steady_clock::now();
  std::vector<HopInfo> got = resolveHostsWith(hops, fakeLookup(fake), 5s);
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(hostsOf(got), (std::vector<std::string>{"fast.example", "", "fast2.example"}));
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 20.0);
}

TEST_F(ResolveHosts, TwentyHangingLookupsEndAtTheTwoSecondLimit) {
  auto fake = std::make_shared<FakeResolver>();
  std::vector<HopInfo> hops;
  for (int i = 1; i <= 20; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    // The answering half answers early in the limit, so a thread started
    // late on a loaded machine still makes it.
    fake->Answers[address] = {"late.example", false, i % 2 ? 10s : 200ms};
    hops.push_back(hop(i, address));
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<HopInfo> got = resolveHostsWith(hops, fakeLookup(fake), kHopNameTimeout);
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);  // all at once: about one limit, not twenty (40 s)
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(got[i - 1].Host, i % 2 ? "" : "late.example") << "hop " << i;
  EXPECT_EQ(fake->totalCalls(), 20);
}

}  // namespace
}  // namespace checker
