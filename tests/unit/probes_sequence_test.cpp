// The check sequence: the best-of rule and the console lines of one target.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/console.h"
#include "fake_clock.h"
#include "probes/probes.h"
#include "probes/quality.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// Drives bestOf and checkServer with scripted probe results and checks the returned results
// together with the exact console text. FakeProbes turns its scripts into the callbacks
// checkServer takes, and each attempt moves a shared FakeClock, which decides whether the deadline
// leaves room for another one. A check goes through ICMP, TCP and UDP, then the trace and, if the
// target asks, a quality measurement chosen by the earlier outcomes. The clock must be set in
// FakeProbes before a probe runs.
ProtoResult ok(std::int64_t ms) {
  return {true, ms, ""};
}
ProtoResult fail(const char* reason) {
  return {false, 0, reason};
}

// The fastest success wins; without one, the last failure's reason is kept. The deadline is looked
// at before an attempt, not after it: with 30 s and attempts of 20 s, the second starts at 20 s,
// ends at 40 s and still counts, and the third is not made.
TEST(BestOfTest, Sequences) {
  struct Step {
    ProtoResult Result;
    Duration Takes;
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    Duration DeadlineIn;
    ProtoResult Expected;
    // Attempts expected to run. It is lower than the number of steps when the deadline ends first,
    // and zero if it had already ended.
    std::size_t Made;
  } cases[] = {
      {"failure then faster success wins",
       {{fail("нет ответа"), 1s}, {ok(12), 1s}, {ok(9), 1s}},
       60s,
       ok(9),
       3},
      {"failure after success changes nothing",
       {{ok(12), 1s}, {fail("нет ответа"), 1s}, {ok(15), 1s}},
       60s,
       ok(12),
       3},
      {"all made even after a first success",
       {{ok(5), 1s}, {ok(7), 1s}, {ok(6), 1s}},
       60s,
       ok(5),
       3},
      {"last failure's reason is kept",
       {{fail("нет ответа"), 1s}, {fail("нет ответа"), 1s}, {fail("таймаут"), 1s}},
       60s,
       fail("таймаут"),
       3},
      {"sub-millisecond success",
       {{fail("нет ответа"), 1s}, {ok(0), 1s}, {ok(3), 1s}},
       60s,
       ok(0),
       3},
      {"deadline ends between attempts",
       {{fail("нет ответа"), 20s}, {ok(30), 20s}, {ok(1), 20s}},
       30s,
       ok(30),
       2},
      {"deadline ends during the first attempt",
       {{fail("таймаут"), 40s}, {ok(1), 1s}, {ok(1), 1s}},
       30s,
       fail("таймаут"),
       1},
      {"deadline already ended",
       {{ok(1), 1s}, {ok(1), 1s}, {ok(1), 1s}},
       0s,
       ProtoResult{false, 0, ""},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeClock clock;
    Deadline deadline = Deadline::fromNow(clock, c.DeadlineIn);
    std::size_t made = 0;
    ProtoResult best = bestOf(deadline, static_cast<int>(c.Steps.size()), [&](const Deadline&) {
      // The checked at() turns an attempt beyond the script into an exception instead of a read
      // past the end.
      const Step& step = c.Steps.at(made++);
      clock.advance(step.Takes);
      return step.Result;
    });
    EXPECT_EQ(best, c.Expected);
    EXPECT_EQ(made, c.Made);
  }
}

// Fake probes: scripted results per attempt, a fixed route, calls counted.
struct FakeProbes {
  // One entry is used up per attempt, in order. Unused entries do no harm, but an attempt beyond
  // the last one throws from at().
  std::vector<ProtoResult> ICMP, TCP, UDP;
  std::vector<HopInfo> Route;
  // Each attempt moves the clock this far.
  Duration AttemptTakes = 1s;
  // Not owned, and read only when a probe is called, so it may be set after construction but must
  // be in place before the first attempt.
  FakeClock* Clock = nullptr;
  std::size_t ICMPCalls = 0, TCPCalls = 0, UDPCalls = 0, TraceCalls = 0;

  // The callbacks hold a pointer to this object, so it must outlive the returned probes and must
  // not be moved. Scripts and counters are used in place, which lets a test read the call counts
  // afterwards.
  ServerProbes bind() {
    auto take = [this](std::vector<ProtoResult>& results, std::size_t& calls) {
      // The time passes before the result is handed back, as with a real attempt, so the next
      // deadline check already sees it.
      Clock->advance(AttemptTakes);
      return results.at(calls++);
    };
    ServerProbes probes;
    probes.ICMP = [this, take](const Deadline&, const std::string&) mutable {
      return take(ICMP, ICMPCalls);
    };
    probes.TCP = [this, take](const Deadline&, const std::string&, std::int64_t) mutable {
      return take(TCP, TCPCalls);
    };
    probes.UDP = [this, take](const Deadline&, const std::string&, std::int64_t) mutable {
      return take(UDP, UDPCalls);
    };
    // Tracing takes no fake time; only attempts move the clock.
    probes.Trace = [this](const Deadline&, const std::string&) {
      ++TraceCalls;
      return Route;
    };
    probes.Resolve = [](std::vector<HopInfo> hops) {
      // A hop without an address keeps its empty name, like the second hop of kRoute.
      for (HopInfo& hop : hops)
        if (!hop.IP.empty()) hop.Host = "name-of-" + hop.IP;
      return hops;
    };
    return probes;
  }
};

const std::vector<HopInfo> kRoute = {
    {1, "192.0.2.1", "", 1, false}, {2, "", "", 0, true}, {3, "198.51.100.7", "", 11, false}};
// What the fake Resolve makes of kRoute. Comparing with this rather than with kRoute proves that
// the names were filled in before the route was stored.
const std::vector<HopInfo> kResolvedRoute = {
    {1, "192.0.2.1", "name-of-192.0.2.1", 1, false},
    {2, "", "", 0, true},
    {3, "198.51.100.7", "name-of-198.51.100.7", 11, false}};

const srv kTarget{"Сервер", "game.example", 27015};

// GoogleTest builds a new fixture object for each test, so the clock, scripts, counters and
// captured output start fresh.
class CheckServerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  FakeProbes fake_;
  StringOutput out_;
  // Scripts must be filled in before this call. The target is kTarget; a test that needs another
  // one calls checkServer itself and sets the clock by hand.
  ServerCheck run(Duration deadlineIn = 60s) {
    fake_.Clock = &clock_;
    Deadline deadline = Deadline::fromNow(clock_, deadlineIn);
    return checkServer(out_, deadline, kTarget, fake_.bind());
  }
};

TEST_F(CheckServerTest, AllOK) {
  // ICMP gets three attempts, TCP and UDP two each, and the best of them is printed: 9, 20 and 0
  // ms. The seven attempts take 7 s, well within the 60 s.
  fake_.ICMP = {ok(12), ok(9), ok(14)};
  fake_.TCP = {ok(20), ok(25)};
  fake_.UDP = {ok(0), ok(3)};
  fake_.Route = kRoute;
  ServerCheck check = run();
  EXPECT_EQ(out_.text(),
            "        ICMP  OK  9 мс\n"
            "        TCP   OK  20 мс\n"
            "        UDP   OK  0 мс\n"
            "        Трассировка... 3 хопов\n");
  EXPECT_EQ(check.Name, "Сервер");
  EXPECT_EQ(check.Host, "game.example");
  EXPECT_EQ(check.Port, 27015);
  EXPECT_EQ(check.ICMP, ok(9));
  EXPECT_EQ(check.TCP, ok(20));
  EXPECT_EQ(check.UDP, ok(0));
  EXPECT_EQ(check.ICMPTrace, kResolvedRoute);
  // A protocol that passed carries no route of its own; the trace is kept under ICMP.
  EXPECT_TRUE(check.TCPTrace.empty());
  EXPECT_TRUE(check.UDPTrace.empty());
  EXPECT_EQ(fake_.ICMPCalls, 3u);
  EXPECT_EQ(fake_.TCPCalls, 2u);
  EXPECT_EQ(fake_.UDPCalls, 2u);
}

// The printed reason comes from the last ICMP attempt. TCP and UDP are not tried but marked with
// the skip reason, and as failed protocols they both receive the ICMP route.
TEST_F(CheckServerTest, ICMPFailedSkipsTCPAndUDPButTraces) {
  fake_.ICMP = {fail("нет ответа"), fail("нет ответа"), fail("таймаут")};
  fake_.Route = {kRoute[0]};
  ServerCheck check = run();
  EXPECT_EQ(out_.text(),
            "        ICMP  НЕДОСТУПЕН  (таймаут)\n"
            "        TCP   пропущено (нет ICMP)\n"
            "        UDP   пропущено (нет ICMP)\n"
            "        Трассировка... 1 хопов\n");
  EXPECT_EQ(fake_.TCPCalls + fake_.UDPCalls, 0u);
  EXPECT_EQ(check.TCP, fail("пропущено (нет ICMP)"));
  EXPECT_EQ(check.UDP, fail("пропущено (нет ICMP)"));
  ASSERT_EQ(check.ICMPTrace.size(), 1u);
  EXPECT_EQ(check.TCPTrace, check.ICMPTrace);
  EXPECT_EQ(check.UDPTrace, check.ICMPTrace);
}

TEST_F(CheckServerTest, UDPFailedCarriesTheRouteForUDPOnly) {
  fake_.ICMP = {ok(12), ok(12), ok(12)};
  fake_.TCP = {ok(20), ok(21)};
  fake_.UDP = {fail("нет ответа"), fail("неверный ответ сервера")};
  fake_.Route = kRoute;
  ServerCheck check = run();
  EXPECT_EQ(out_.text(),
            "        ICMP  OK  12 мс\n"
            "        TCP   OK  20 мс\n"
            "        UDP   ОШИБКА  (неверный ответ сервера)\n"
            "        Трассировка... 3 хопов\n");
  // TCP passed, so its route stays empty although the trace ran; only the failed UDP gets a copy.
  EXPECT_TRUE(check.TCPTrace.empty());
  EXPECT_EQ(check.UDPTrace, kResolvedRoute);
}

TEST_F(CheckServerTest, DeadlineEndedBeforeTCP) {
  // The three ICMP attempts use up the whole deadline.
  fake_.ICMP = {ok(30), ok(31), ok(32)};
  // Three attempts of 20 s end exactly at the 60 s deadline, which already counts as over.
  fake_.AttemptTakes = 20s;
  ServerCheck check = run();
  // ICMP passed, so TCP and UDP are not marked as skipped. They make no attempt at all, and the
  // default result with its empty reason prints as empty brackets.
  EXPECT_EQ(out_.text(),
            "        ICMP  OK  30 мс\n"
            "        TCP   ОШИБКА  ()\n"
            "        UDP   ОШИБКА  ()\n"
            "        Трассировка... недоступна\n");
  EXPECT_EQ(fake_.TCPCalls + fake_.UDPCalls, 0u);
  EXPECT_EQ(check.TCP, ProtoResult{});
  EXPECT_EQ(check.UDP, ProtoResult{});
  // The trace is still asked for after the deadline; its empty route is what prints as
  // unavailable.
  EXPECT_EQ(fake_.TraceCalls, 1u);
  EXPECT_TRUE(check.ICMPTrace.empty());
  EXPECT_TRUE(check.TCPTrace.empty());
  EXPECT_TRUE(check.UDPTrace.empty());
}

TEST_F(CheckServerTest, HostThatIsNoNameIsNeverTraced) {
  fake_.ICMP = {fail("нет ответа"), fail("нет ответа"), fail("нет ответа")};
  // A route is scripted on purpose: had the trace been called for this host, three hops would show
  // up in the output.
  fake_.Route = kRoute;
  fake_.Clock = &clock_;
  Deadline deadline = Deadline::fromNow(clock_, 60s);
  ServerCheck check = checkServer(out_, deadline, srv{"x", "-f 192.0.2.1", 80}, fake_.bind());
  EXPECT_EQ(out_.text(),
            "        ICMP  НЕДОСТУПЕН  (нет ответа)\n"
            "        TCP   пропущено (нет ICMP)\n"
            "        UDP   пропущено (нет ICMP)\n"
            "        Трассировка... недоступна\n");
  EXPECT_EQ(fake_.TraceCalls, 0u);
  EXPECT_TRUE(check.ICMPTrace.empty());
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// A target that asks for quality: which of the two measurements runs, and
// its lines after the check block; a target that does not ask gets neither.
TEST_F(CheckServerTest, QualityRunsOnlyWhenAskedAndByTheHandshakes) {
  struct Case {
    const char* Label;
    bool Asked;
    std::vector<ProtoResult> ICMP, TCP, UDP;
    // Expected calls of Quality and UDPArrivals. At most one of the two runs for a target.
    int StreamCalls, ArrivalCalls;
    std::string Tail;  // the lines after the trace line, when neither runs
    // Whether the check holds a quality report. An asked target has one even when nothing was
    // measured, and the report then carries the error.
    bool Member;
  };
  // Three entries cover the ICMP attempts; TCP and UDP use only the first two when given the same
  // list.
  const std::vector<ProtoResult> up = {ok(12), ok(12), ok(12)};
  const std::vector<ProtoResult> down = {fail("нет ответа"), fail("нет ответа"),
                                         fail("нет ответа")};
  const Case cases[] = {
      {"not asked", false, up, {ok(20), ok(20)}, {ok(1), ok(1)}, 0, 0, "", false},
      {"UDP passed: the stream", true, up, {ok(20), ok(20)}, {ok(1), ok(1)}, 1, 0, "", true},
      {"UDP failed, TCP passed: the arrivals", true, up, {ok(20), ok(20)}, down, 0, 1, "", true},
      {"both failed: said, not run", true, up, down, down, 0, 0,
       "        Качество UDP: не измерено (UDP-проверка не прошла)\n", true},
      {"no ICMP: said, not run",
       true,
       down,
       {},
       {},
       0,
       0,
       "        Качество UDP: не измерено (UDP-проверка не прошла)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    FakeClock clock;
    FakeProbes fake;
    fake.Clock = &clock;
    fake.ICMP = c.ICMP;
    fake.TCP = c.TCP;
    fake.UDP = c.UDP;
    fake.Route = kRoute;
    ServerProbes probes = fake.bind();
    int streamCalls = 0, arrivalCalls = 0;
    // Keeps the route passed to the stream measurement, to show that it runs after the trace and
    // gets the resolved hops.
    std::vector<HopInfo> handed;
    QualityReport streamResult;
    streamResult.Seconds = 10;
    streamResult.IntervalMs = 20;
    streamResult.Stream = QualityStream{};
    probes.Quality = [&](const Deadline&, const srv&, const std::vector<HopInfo>& hops) {
      ++streamCalls;
      handed = hops;
      return streamResult;
    };
    QualityReport arrivalResult;
    // Zero arrivals is a measured result, and it must be printed as 0 of 10 rather than dropped.
    arrivalResult.UDPArrived = 0;
    probes.UDPArrivals = [&](const Deadline&, const srv&) {
      ++arrivalCalls;
      return arrivalResult;
    };
    srv target = kTarget;
    if (c.Asked) target.Quality = {QualityAsk::Given::Valid, 10, 20};
    StringOutput out;
    ServerCheck check = checkServer(out, Deadline::fromNow(clock, 60s), target, probes);
    EXPECT_EQ(streamCalls, c.StreamCalls);
    EXPECT_EQ(arrivalCalls, c.ArrivalCalls);
    EXPECT_EQ(check.Quality.has_value(), c.Member);
    const std::string text = out.text();
    // The hop-count ending is 12 bytes in UTF-8: a space, five Cyrillic letters of two bytes each
    // and the newline. The tail therefore starts on the line after the trace.
    const std::string tail = text.substr(text.find(" хопов\n") + 12);
    if (c.StreamCalls == 1) {
      EXPECT_EQ(handed, kResolvedRoute);
      EXPECT_EQ(check.Quality, streamResult);
      // rfind with position 0 tests for a prefix, so further quality lines may follow the first
      // one.
      EXPECT_EQ(tail.rfind("        Качество UDP за 10 с: потери 0%\n", 0), 0u) << tail;
    } else if (c.ArrivalCalls == 1) {
      EXPECT_EQ(check.Quality, arrivalResult);
      EXPECT_NE(tail.find("сервер получил 0 из 10 запросов"), std::string::npos) << tail;
    } else {
      EXPECT_EQ(tail, c.Tail);
    }
    // Asked but not run: the report still repeats the requested 10 s and 20 ms, next to the reason
    // for not measuring.
    if (c.Member && c.StreamCalls + c.ArrivalCalls == 0) {
      EXPECT_EQ(check.Quality->Seconds, 10);
      EXPECT_EQ(check.Quality->IntervalMs, 20);
      EXPECT_EQ(check.Quality->Error, kQualityNoUDP);
    }
  }
}

}  // namespace
}  // namespace checker
