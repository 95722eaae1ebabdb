// The management listener's parts on their own: which targets pass, which
// requests are admitted, the trace limits, and the trace and its answer.
#include <gtest/gtest.h>

#include <deque>

#include "management_request.h"
#include "options.h"
#include "return_trace.h"
#include "target_scope.h"
#include "trace_limits.h"

namespace responder {
namespace {

using checker::protocol::traceRequestLine;

std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

TEST(TargetScopeTest, OnlyGlobalUnicastPasses) {
  struct Case {
    std::uint32_t Address;
    TargetRefusal Why;
  };
  const std::vector<Case> cases = {
      {ip(0, 1, 2, 3), TargetRefusal::Reserved},
      {ip(10, 0, 0, 1), TargetRefusal::Private},
      {ip(11, 0, 0, 1), TargetRefusal::None},
      {ip(100, 63, 255, 255), TargetRefusal::None},
      {ip(100, 64, 0, 0), TargetRefusal::Shared},
      {ip(100, 127, 255, 255), TargetRefusal::Shared},
      {ip(100, 128, 0, 0), TargetRefusal::None},
      {ip(127, 0, 0, 1), TargetRefusal::Loopback},
      {ip(169, 254, 169, 254), TargetRefusal::LinkLocal},
      {ip(172, 15, 255, 255), TargetRefusal::None},
      {ip(172, 16, 0, 1), TargetRefusal::Private},
      {ip(172, 31, 255, 255), TargetRefusal::Private},
      {ip(172, 32, 0, 0), TargetRefusal::None},
      {ip(192, 0, 0, 8), TargetRefusal::Reserved},
      {ip(192, 0, 2, 1), TargetRefusal::Documentation},
      {ip(192, 0, 3, 1), TargetRefusal::None},
      {ip(192, 88, 99, 1), TargetRefusal::Reserved},
      {ip(192, 168, 1, 1), TargetRefusal::Private},
      {ip(198, 18, 0, 1), TargetRefusal::Reserved},
      {ip(198, 19, 255, 255), TargetRefusal::Reserved},
      {ip(198, 51, 100, 1), TargetRefusal::Documentation},
      {ip(203, 0, 113, 255), TargetRefusal::Documentation},
      {ip(224, 0, 0, 251), TargetRefusal::Multicast},
      {ip(239, 255, 255, 250), TargetRefusal::Multicast},
      {ip(240, 0, 0, 1), TargetRefusal::Reserved},
      {ip(255, 255, 255, 255), TargetRefusal::Reserved},
      {ip(223, 255, 255, 254), TargetRefusal::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyTarget(c.Address, false, {}), c.Why) << ipv4Text(c.Address);
  // The test option lets the documentation ranges through, nothing else.
  EXPECT_EQ(classifyTarget(ip(203, 0, 113, 5), true, {}), TargetRefusal::None);
  EXPECT_EQ(classifyTarget(ip(10, 0, 0, 1), true, {}), TargetRefusal::Private);
  // The host's own networks, whatever range they are in.
  const std::vector<IPv4Network> own = {{ip(11, 22, 33, 1), 0xFFFFFF00u}};
  EXPECT_EQ(classifyTarget(ip(11, 22, 33, 200), false, own), TargetRefusal::OwnNetwork);
  EXPECT_EQ(classifyTarget(ip(11, 22, 34, 1), false, own), TargetRefusal::None);
}

// Depends on the machine running the test: without a configured loopback interface it fails.
TEST(TargetScopeTest, ReadsTheHostsOwnNetworks) {
  bool loopback = false;
  for (const IPv4Network& network : ownNetworks())
    loopback = loopback || network.contains(ip(127, 0, 0, 1));
  EXPECT_TRUE(loopback);
}

const std::string kKey = "mK4t9Qv2Lx7Wc1Rz8Bn3Hd6Jf0Ps5Yau";
// A fixed time in seconds, handed to admit() as the current time, so the age cases do not depend
// on when the test runs.
constexpr std::int64_t kNow = 1800000000;

// The target is a documentation address, which classifyTarget refuses by default, yet the gate
// admits it: admission and target scope are separate checks.
TraceRequest request(const char* nonce, std::int64_t at = kNow) {
  TraceRequest r;
  r.Timestamp = at;
  r.Nonce = nonce;
  r.Target = ip(203, 0, 113, 5);
  r.MaxHops = 30;
  r.Probes = 3;
  return r;
}

TEST(RequestGateTest, KeyClockAndNonce) {
  // The window includes its end: a request of kNow - 30 is taken, while kNow - 31 and kNow + 31
  // are Stale. Room for 100 nonces keeps Busy out of this table.
  RequestGate gate(kKey, std::chrono::seconds(30), 100);
  TraceRequest out;
  const std::string good = traceRequestLine(kKey, request("0123456789abcdef0123456789abcdef"));
  std::string flipped = good;
  // Picks a digit that differs from the present one whatever it is, so the line keeps its form and
  // only the MAC is wrong.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* Name;
    std::string Line;
    RequestRefusal Want;
  };
  // The rows share one gate and run in order: "again" is a replay only because "first" went before
  // it. They also pin the order of checks. The flipped line repeats a used nonce but gives BadKey,
  // so the MAC comes before the nonce; the short address has a made-up MAC but gives Malformed, so
  // the form comes before the MAC.
  const std::vector<Case> cases = {
      {"first", good, RequestRefusal::None},
      {"again", good, RequestRefusal::Replayed},
      {"one MAC digit", flipped, RequestRefusal::BadKey},
      {"other key",
       traceRequestLine("Zq8vT1Xk3Wm9Rb2Lc7Hn4Jd6Pf0Gs5Ey",
                        request("11111111111111111111111111111111")),
       RequestRefusal::BadKey},
      {"31 s old", traceRequestLine(kKey, request("22222222222222222222222222222222", kNow - 31)),
       RequestRefusal::Stale},
      {"30 s old", traceRequestLine(kKey, request("33333333333333333333333333333333", kNow - 30)),
       RequestRefusal::None},
      {"31 s ahead", traceRequestLine(kKey, request("44444444444444444444444444444444", kNow + 31)),
       RequestRefusal::Stale},
      {"empty", "", RequestRefusal::Malformed},
      {"upper-case nonce", traceRequestLine(kKey, request("ABCDEF0123456789ABCDEF0123456789")),
       RequestRefusal::Malformed},
      {"short form address",
       "QTRACE1 1800000000 55555555555555555555555555555555 203.0.113 30 3 " + std::string(64, 'a'),
       RequestRefusal::Malformed},
      {"a field too many", good + " x", RequestRefusal::Malformed},
      {"other word", "QTRACE2" + good.substr(7), RequestRefusal::Malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(gate.admit(c.Line, kNow, out), c.Want) << c.Name;
}

TEST(RequestGateTest, AFullNonceCacheRefusesUntilItsEntriesExpire) {
  RequestGate gate(kKey, std::chrono::seconds(30), 2);
  TraceRequest out;
  auto line = [](const char* nonce) { return traceRequestLine(kKey, request(nonce)); };
  EXPECT_EQ(gate.admit(line("00000000000000000000000000000001"), kNow, out), RequestRefusal::None);
  EXPECT_EQ(gate.admit(line("00000000000000000000000000000002"), kNow, out), RequestRefusal::None);
  // Both remembered nonces are still within the 30 s window. Dropping one to make room would let
  // its request be replayed, so the newcomer is turned away instead.
  EXPECT_EQ(gate.admit(line("00000000000000000000000000000003"), kNow, out), RequestRefusal::Busy);
  // Once the first two could no longer pass the clock check they may go:
  // a new request (of a later time) is taken, the old ones stay refused.
  auto later = [](const char* nonce) { return traceRequestLine(kKey, request(nonce, kNow + 31)); };
  EXPECT_EQ(gate.admit(later("00000000000000000000000000000003"), kNow + 31, out),
            RequestRefusal::None);
  // Even if its nonce is forgotten by now, the clock check refuses the line by itself: it is 31 s
  // old.
  EXPECT_EQ(gate.admit(line("00000000000000000000000000000001"), kNow + 31, out),
            RequestRefusal::Stale);
}

TEST(TraceAnswerTest, OnlyTheAnswerToThisRequestIsRead) {
  using checker::protocol::readTraceAnswer;
  using checker::protocol::traceAnswer;
  const TraceRequest asked = request("0123456789abcdef0123456789abcdef");
  // Differs from asked only in its nonce, so its row below shows that the MAC binds an answer to
  // its request and not just to the JSON.
  const TraceRequest other = request("fedcba9876543210fedcba9876543210");
  const std::string json = "{\"target\":\"203.0.113.5\",\"hops\":[],\"ends\":\"silent\"}";
  const std::string answer = traceAnswer(kKey, asked, json);
  auto read = readTraceAnswer(kKey, asked, answer);
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value, json);
  std::string changed = answer;
  // Changes one letter and keeps the length, so only the MAC can tell. The JSON must stand in the
  // answer as plain text, or find() returns npos and the index is out of range.
  changed[changed.find("silent")] = 'S';
  struct Case {
    const char* Name;
    std::string Key;
    TraceRequest For;
    std::string Answer;
    std::string Error;
  };
  // An answer that is cut or lengthened fails on its form, a well-formed one with the wrong key,
  // request or body on its MAC. A refusal line has no MAC; its reason is passed on with characters
  // such as < shown as ?.
  const std::vector<Case> cases = {
      {"another request's answer", kKey, other, answer, "the answer's MAC does not hold"},
      {"another key", "Zq8vT1Xk3Wm9Rb2Lc7Hn4Jd6Pf0Gs5Ey", asked, answer,
       "the answer's MAC does not hold"},
      {"changed on the way", kKey, asked, changed, "the answer's MAC does not hold"},
      {"cut short", kKey, asked, answer.substr(0, answer.size() - 2),
       "the answer is not a trace answer"},
      {"more after it", kKey, asked, answer + "x", "the answer is not a trace answer"},
      {"a refusal", kKey, asked, "REFUSED bad-key\n", "refused: bad-key"},
      {"a refusal with odd bytes", kKey, asked, "REFUSED <b>\n", "refused: ?b?"},
  };
  for (const Case& c : cases) {
    auto got = readTraceAnswer(c.Key, c.For, c.Answer);
    ASSERT_TRUE(got.Err) << c.Name;
    EXPECT_EQ(got.Err.text(), c.Error) << c.Name;
  }
}

TEST(TraceLimitsTest, ConcurrentAndPerNetworkPerMinute) {
  TraceLimits limits(2, 3, 2);
  const auto t0 = TraceLimits::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(limits.start(ip(203, 0, 113, 1), t0), LimitRefusal::None);
  EXPECT_EQ(limits.start(ip(203, 0, 113, 2), t0), LimitRefusal::None);
  // Both slots are taken, so this is refused before its /24 is looked at or recorded.
  EXPECT_EQ(limits.start(ip(192, 0, 2, 1), t0), LimitRefusal::Concurrent);
  limits.finish();
  EXPECT_EQ(limits.start(ip(203, 0, 113, 200), t0), LimitRefusal::None);
  limits.finish();
  limits.finish();
  // A fourth to that /24 within the minute; another /24 still goes.
  EXPECT_EQ(limits.start(ip(203, 0, 113, 9), t0 + std::chrono::seconds(59)), LimitRefusal::Network);
  EXPECT_EQ(limits.start(ip(192, 0, 2, 1), t0), LimitRefusal::None);
  limits.finish();
  // Two /24s remembered at most: a third waits until one's minute is over.
  EXPECT_EQ(limits.start(ip(198, 51, 100, 1), t0), LimitRefusal::Network);
  // A minute before now is t0 + 1 s, later than the starts of both remembered /24s, so both are
  // dropped and the new one fits.
  EXPECT_EQ(limits.start(ip(198, 51, 100, 1), t0 + std::chrono::seconds(61)), LimitRefusal::None);
  limits.finish();
  EXPECT_EQ(limits.start(ip(203, 0, 113, 9), t0 + std::chrono::seconds(61)), LimitRefusal::None);
}

// Answers from a script, one per echo call.
class ScriptedEcho : public checker::platform::TTLEcho {
 public:
  // One probe's outcome: an answer, silence when Answer is empty, or an error when Fails is set,
  // whatever Answer holds.
  struct Step {
    std::optional<checker::platform::TTLEchoAnswer> Answer;
    bool Fails = false;
  };
  std::deque<Step> Steps;
  std::vector<int> TTLs;

  checker::Result<std::optional<checker::platform::TTLEchoAnswer>> echo(
      const checker::platform::IPv4Address&, int ttl, checker::platform::Duration) override {
    // Noted before the script is read, so silent and failing probes are recorded too.
    TTLs.push_back(ttl);
    // A script that has run out means silence, so a test need not spell out trailing silent
    // probes.
    if (Steps.empty()) return {std::nullopt, checker::Error::none()};
    Step step = Steps.front();
    Steps.pop_front();
    if (step.Fails) return {std::nullopt, checker::Error::make("Network is unreachable")};
    return {step.Answer, checker::Error::none()};
  }
};

ScriptedEcho::Step from(int a, int b, int c, int d, int ms, bool destination = false) {
  checker::platform::TTLEchoAnswer answer;
  answer.From.Bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                       static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  answer.RoundTrip = std::chrono::milliseconds(ms);
  answer.FromDestination = destination;
  return {answer};
}

TEST(ReturnTraceTest, HopsLossAndHowItEnds) {
  std::atomic<bool> stop{false};
  TraceSettings settings;
  settings.Probes = 2;
  {
    ScriptedEcho echo;
    // With two probes per hop, the first two steps belong to TTL 1 and the others to TTL 2. The
    // empty step becomes null in ms and one lost. The second probe at TTL 2 is still sent after
    // the target has replied, and no TTL 3 follows.
    echo.Steps = {
        from(198, 51, 100, 2, 1), {}, from(203, 0, 113, 5, 3, true), from(203, 0, 113, 5, 4, true)};
    TraceResult result = traceTo(echo, ip(203, 0, 113, 5), settings, stop);
    EXPECT_EQ(echo.TTLs, (std::vector<int>{1, 1, 2, 2}));
    EXPECT_EQ(traceJSON(result, 16384),
              "{\"target\":\"203.0.113.5\",\"hops\":["
              "{\"ttl\":1,\"ip\":\"198.51.100.2\",\"ms\":[1.000,null],\"lost\":1},"
              "{\"ttl\":2,\"ip\":\"203.0.113.5\",\"ms\":[3.000,4.000],\"lost\":0}],"
              "\"ends\":\"reached\",\"error\":\"\"}");
  }
  {
    ScriptedEcho echo;  // nothing answers: five silent hops, then it stops
    TraceResult result = traceTo(echo, ip(203, 0, 113, 5), settings, stop);
    EXPECT_EQ(result.Ends, "silent");
    EXPECT_EQ(result.Hops.size(), 5u);
    EXPECT_EQ(result.Hops.back().Lost, 2);
  }
  {
    ScriptedEcho echo;
    // Eight steps fill four hops of two probes and none comes from the destination, so MaxHops
    // ends the trace. The same router answering at every hop does not end it early.
    for (int i = 0; i < 8; ++i) echo.Steps.push_back(from(198, 51, 100, 2, 1));
    settings.MaxHops = 4;
    TraceResult result = traceTo(echo, ip(203, 0, 113, 5), settings, stop);
    EXPECT_EQ(result.Ends, "hop_limit");
    EXPECT_EQ(result.Hops.size(), 4u);
    // The later blocks use the same settings.
    settings.MaxHops = 30;
  }
  {
    ScriptedEcho echo;
    // A failed probe is not counted as silence: it ends the trace and its text is handed on.
    echo.Steps = {from(198, 51, 100, 2, 1), {std::nullopt, true}};
    TraceResult result = traceTo(echo, ip(203, 0, 113, 5), settings, stop);
    EXPECT_EQ(result.Ends, "error");
    EXPECT_EQ(result.Error, "Network is unreachable");
  }
  {
    ScriptedEcho echo;
    // The flag is read before the first probe, so a trace whose time is already up sends nothing.
    // This block stays last because stop is left set.
    stop = true;
    EXPECT_EQ(traceTo(echo, ip(203, 0, 113, 5), settings, stop).Ends, "deadline");
    EXPECT_TRUE(echo.TTLs.empty());
  }
}

TEST(ReturnTraceTest, TheAnswerNeverPassesItsSize) {
  TraceResult result;
  result.Target = ip(203, 0, 113, 5);
  for (int ttl = 1; ttl <= 30; ++ttl) {
    TraceHop hop;
    hop.TTL = ttl;
    hop.IP = ip(198, 51, 100, ttl);
    // A hop with five times takes about 75 characters, so thirty need some 2300: within half of
    // 16384, but more than twice the 1000 allowed below.
    hop.Milliseconds = {1.0, 2.0, 3.0, 4.0, 5.0};
    result.Hops.push_back(hop);
  }
  result.Ends = "hop_limit";
  result.Error = "a \"quoted\"\n text";
  const std::string whole = traceJSON(result, 16384);
  EXPECT_LT(whole.size(), 16384u / 2);
  // Quotes are escaped and the newline becomes a space, which gives two spaces before the last
  // word.
  EXPECT_NE(whole.find("\"error\":\"a \\\"quoted\\\"  text\""), std::string::npos) << whole;
  const std::string cut = traceJSON(result, 1000);
  EXPECT_LE(cut.size(), 1000u);
  // Replaces hop_limit, so a reader can tell a shortened trace from a whole one. The first hops
  // are kept.
  EXPECT_NE(cut.find("\"ends\":\"truncated\""), std::string::npos);
  EXPECT_NE(cut.find("{\"ttl\":1,"), std::string::npos);
}

TEST(ManagementOptionsTest, OffByDefaultAndNeverOnAGamePort) {
  auto plain = parseOptions({"--port", "27015"});
  ASSERT_FALSE(plain.Err);
  // Port 0 means there is no management listener.
  EXPECT_EQ(plain.Value.ManagementPort, 0);
  EXPECT_FALSE(plain.Value.AllowDocumentationTargets);
  auto on = parseOptions({"--port", "27015", "--management-port", "27999", "--management-key-file",
                          "/k", "--management-bind", "192.0.2.1", "--max-traces", "3",
                          "--traces-per-network", "4", "--trace-deadline", "9"});
  ASSERT_FALSE(on.Err) << on.Err.text();
  EXPECT_EQ(on.Value.ManagementPort, 27999);
  EXPECT_EQ(on.Value.ManagementBind, "192.0.2.1");
  EXPECT_EQ(on.Value.MaxTraces, 3u);
  EXPECT_EQ(on.Value.TracesPerNetwork, 4u);
  EXPECT_EQ(on.Value.TraceDeadlineSeconds, 9);
  // Each list breaks one rule: a management port that is also a game port, a port without a key
  // file, a key file without a port, too long a deadline, and a host name where an address is
  // needed.
  const std::vector<std::vector<std::string>> refused = {
      {"--port", "27015,27016", "--management-port", "27016", "--management-key-file", "/k"},
      {"--port", "27015", "--management-port", "27999"},
      {"--port", "27015", "--management-key-file", "/k"},
      {"--port", "27015", "--management-port", "27999", "--management-key-file", "/k",
       "--trace-deadline", "121"},
      {"--port", "27015", "--management-port", "27999", "--management-key-file", "/k",
       "--management-bind", "example.org"},
  };
  // The fourth argument labels a failure, so each list needs at least four.
  for (const auto& args : refused) EXPECT_TRUE(parseOptions(args).Err) << args[3];
}

}  // namespace
}  // namespace responder
