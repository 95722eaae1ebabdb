// The verdicts as a table of cases: what the checks say when the host
// answers, where the route ends when it does not (never at a silent hop that
// answering hops follow), and the report-level word on the player's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/target_summary.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::ProtoResult;
using checker::Report;
using checker::ServerCheck;

// The fields are the outcome, the time in milliseconds and the error text. The error text matters
// even in a test: the evidence checks below look it up in the verdict, and some sentences quote it
// in brackets.
const ProtoResult kOK{true, 12, ""};
const ProtoResult kRefused{false, 0, "нет соединения"};
// The same text leads to different verdicts depending on what else answered: on UDP alone it gives
// UDPDropped, on TCP alone TCPBlocked, and on both, with ICMP answering, ResponderSilent.
const ProtoResult kNoAnswer{false, 0, "нет ответа"};
const ProtoResult kBadAnswer{false, 0, "неверный ответ сервера"};
// Over TCP with UDP answering this still gives TCPBlocked, but over UDP with TCP answering it
// gives CheckFailed, since a failed write does not show that packets are dropped.
const ProtoResult kWriteFailed{false, 0, "ошибка записи"};
// Stands for TCP and UDP in unreachable(), where the ICMP check failed first. The verdict must
// still list it as the evidence for both.
const ProtoResult kSkipped{false, 0, "пропущено (нет ICMP)"};
const ProtoResult kTimeout{false, 0, "таймаут"};

// A hop that answered: the last field, Lost, is false. The 5 ms default suits cases where delay
// plays no part; the slow cases pass their own times.
HopInfo hop(std::int64_t ttl, std::string ip, std::string host = "", std::int64_t ms = 5) {
  return {ttl, std::move(ip), std::move(host), ms, false};
}
// A hop that did not answer has no address, no name and no time, and Lost is true. Its TTL is
// still given, so the hops after it keep their numbers.
HopInfo silent(std::int64_t ttl) {
  return {ttl, "", "", 0, true};
}

// Builds one target's check from its three outcomes and a single route. The route serves as the
// ICMP trace, and a protocol that failed gets a copy of it as its own trace, while one that
// answered has none.
ServerCheck target(std::string host, ProtoResult icmp, ProtoResult tcp, ProtoResult udp,
                   std::vector<HopInfo> route) {
  ServerCheck check;
  check.Name = "Main";
  check.Host = std::move(host);
  // The closed-port and wrong-TCP-answer cases expect this number in their sentence, so changing
  // it here means changing their Said parts too.
  check.Port = 27015;
  check.ICMP = icmp;
  check.TCP = tcp;
  check.UDP = udp;
  check.ICMPTrace = std::move(route);
  // Copies from check.ICMPTrace and not from route, which the line above has moved from. Placed
  // before that line, it would copy an empty trace.
  if (!tcp.OK) check.TCPTrace = check.ICMPTrace;
  if (!udp.OK) check.UDPTrace = check.ICMPTrace;
  return check;
}

// A host that fails the ICMP check, with TCP and UDP skipped. As both count as not OK, target()
// fills all three traces with the same route, and the verdict has to come from where that route
// ends.
ServerCheck unreachable(std::string host, std::vector<HopInfo> route) {
  return target(std::move(host), kTimeout, kSkipped, kSkipped, std::move(route));
}

const std::vector<HopInfo> kFullRoute = {hop(1, "192.168.1.1", "router.lan"), hop(2, "100.64.0.1"),
                                         hop(3, "198.51.100.1"), hop(4, "203.0.113.1"),
                                         hop(5, "203.0.113.10")};

// One row of the verdict table: the input is Check and Provider, the remaining fields after the
// label are what diagnoseTarget() must return for them.
struct Case {
  const char* Label;
  ServerCheck Check;
  // A comma-separated list for AddressBlocks::parse(); empty text means no known provider
  // addresses, so no hop can be placed in the provider's network.
  std::string Provider;
  Finding What;
  // A TTL, not a position in the route: in a route numbered from 1, TTL 5 is found at index 4.
  // Without a value the verdict must name no end hop at all.
  std::optional<std::int64_t> EndTTL;  // TTL of the hop the route ends at
  // Compared only when EndTTL has a value, both with the verdict's end segment and with the
  // segment of the end hop itself.
  Segment Where;
  // Looked up one by one as substrings, in no set order, so the rest of the sentence can be
  // reworded without touching the table.
  std::vector<std::string> Said;  // parts the sentence must hold
};

std::vector<Case> cases() {
  return {
      {"all checks answer",
       target("203.0.113.10", kOK, kOK, kOK, kFullRoute),
       "",
       Finding::Reachable,
       5,
       Segment::Target,
       {"доступен"}},
      {"TCP refused while the host answers",
       target("203.0.113.10", kOK, kRefused, kNoAnswer, kFullRoute),
       "",
       Finding::PortClosed,
       5,
       Segment::Target,
       {"никто не слушает", "27015"}},
      {"something else answers over TCP",
       target("203.0.113.10", kOK, kBadAnswer, kNoAnswer, kFullRoute),
       "",
       Finding::WrongResponder,
       5,
       Segment::Target,
       {"неверный ответ сервера", "27015"}},
      {"something else answers over UDP only",
       target("203.0.113.10", kOK, kOK, kBadAnswer, kFullRoute),
       "",
       Finding::WrongResponder,
       5,
       Segment::Target,
       {"что-то другое"}},
      {"UDP dropped while TCP answers",
       target("203.0.113.10", kOK, kOK, kNoAnswer, kFullRoute),
       "",
       Finding::UDPDropped,
       5,
       Segment::Target,
       {"UDP", "отбрасывают"}},
      {"TCP connected, then neither TCP nor UDP answered: the hosting's side",
       target("203.0.113.10", kOK, kNoAnswer, kNoAnswer, kFullRoute),
       "",
       Finding::ResponderSilent,
       5,
       Segment::Target,
       {"TCP-соединение", "устанавливается", "фильтруются у хостинга", "сторона хостинга"}},
      {"TCP write failed while UDP answers: the server is up",
       target("203.0.113.10", kOK, kWriteFailed, kOK, kFullRoute),
       "",
       Finding::TCPBlocked,
       5,
       Segment::Target,
       {"Сервер работает", "только TCP (ошибка записи)"}},
      {"TCP silent while UDP answers: the server is up",
       target("203.0.113.10", kOK, kNoAnswer, kOK, kFullRoute),
       "",
       Finding::TCPBlocked,
       5,
       Segment::Target,
       {"Сервер работает", "только TCP (нет ответа)"}},
      {"UDP write failed while TCP answers: no guess",
       target("203.0.113.10", kOK, kOK, kWriteFailed, kFullRoute),
       "",
       Finding::CheckFailed,
       5,
       Segment::Target,
       {"не определить", "ошибка записи"}},
      {"silent middle hop with answering hops after it",
       unreachable("203.0.113.10",
                   {hop(1, "192.168.1.1"), silent(2), silent(3),
                    hop(4, "198.51.100.1", "core1.transit.example"),
                    hop(5, "198.51.100.9", "edge.transit.example"), silent(6), silent(7)}),
       "203.0.113.0/24",
       Finding::RouteEnds,
       5,
       Segment::Transit,
       {"транзитной", "после хопа 5", "198.51.100.9", "edge.transit.example"}},
      {"route ends inside the provider's prefixes",
       unreachable("203.0.113.10",
                   {hop(1, "192.168.1.1"), silent(2), hop(3, "198.51.100.1"),
                    hop(4, "203.0.113.1", "border.hosting.example"), silent(5), silent(6)}),
       "2001:db8::/32, 203.0.113.0/24",
       Finding::RouteEnds,
       4,
       Segment::Provider,
       {"сети хостинга", "203.0.113.1", "border.hosting.example"}},
      {"route ends inside the provider's IPv6 prefix",
       unreachable("2001:db8::10", {hop(1, "fe80::1"), hop(2, "2001:db8:0:1::1"), silent(3)}),
       "2001:db8::/32",
       Finding::RouteEnds,
       2,
       Segment::Provider,
       {"2001:db8:0:1::1"}},
      {"route ends at the player's router",
       unreachable("203.0.113.10",
                   {hop(1, "192.168.1.1", "router.lan"), silent(2), silent(3), silent(4)}),
       "203.0.113.0/24",
       Finding::RouteEnds,
       1,
       Segment::Player,
       {"сети игрока", "192.168.1.1", "router.lan"}},
      {"route ends in the shared CGNAT range",
       unreachable("203.0.113.10", {hop(1, "10.0.0.1"), hop(2, "100.127.255.254"), silent(3)}),
       "",
       Finding::RouteEnds,
       2,
       Segment::PlayerISP,
       {"сети провайдера игрока", "100.127.255.254"}},
      {"just past the CGNAT range is transit",
       unreachable("203.0.113.10", {hop(1, "10.0.0.1"), hop(2, "100.128.0.1"), silent(3)}),
       "",
       Finding::RouteEnds,
       2,
       Segment::Transit,
       {"после хопа 2"}},
      {"IPv6 link-local and unique local are the player's",
       unreachable("2001:db8::10", {hop(1, "fe80::1"), hop(2, "fd12:3456::1"), silent(3)}),
       "",
       Finding::RouteEnds,
       2,
       Segment::Player,
       {"fd12:3456::1"}},
      {"link-local IPv4 is the player's",
       unreachable("203.0.113.10", {hop(1, "169.254.10.1"), silent(2)}),
       "",
       Finding::RouteEnds,
       1,
       Segment::Player,
       {"169.254.10.1"}},
      {"the provider's list wins over a private range",
       unreachable("203.0.113.10",
                   {hop(1, "192.168.1.1"), hop(2, "198.51.100.1"), hop(3, "10.20.0.1"), silent(4)}),
       "10.20.0.0/16",
       Finding::RouteEnds,
       3,
       Segment::Provider,
       {"10.20.0.1"}},
      {"route reaches the target while ICMP fails",
       unreachable("203.0.113.10", {hop(1, "192.168.1.1"), silent(2), hop(3, "198.51.100.1"),
                                    hop(4, "203.0.113.10", "game.example")}),
       "203.0.113.0/24",
       Finding::EchoDropped,
       4,
       Segment::Target,
       {"эхо-запросы", "203.0.113.10"}},
      {"route reaches a target given by name (reverse name matches)",
       unreachable("Game.Example",
                   {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "game.example.")}),
       "",
       Finding::EchoDropped,
       2,
       Segment::Target,
       {"эхо-запросы"}},
      {"reverse name in capitals matches a target named in lower case",
       unreachable("game.example",
                   {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "GAME.Example.")}),
       "",
       Finding::EchoDropped,
       2,
       Segment::Target,
       {"эхо-запросы"}},
      {"non-ASCII reverse name matches without case",
       unreachable("игра.пример", {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "ИГРА.Пример")}),
       "",
       Finding::EchoDropped,
       2,
       Segment::Target,
       {"эхо-запросы"}},
      {"a reverse name that lowers to fewer bytes still matches",
       unreachable("game-i.example",
                   {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "GAME-\xc4\xb0.example")}),
       "",
       Finding::EchoDropped,
       2,
       Segment::Target,
       {"эхо-запросы"}},
      {"a reverse name that only starts with the target's is not the target",
       unreachable("game.example",
                   {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "game.example.net")}),
       "",
       Finding::RouteEnds,
       2,
       Segment::Transit,
       {"после хопа 2"}},
      {"target given by name, route ends before it",
       unreachable("game.example", {hop(1, "192.168.1.1"), hop(2, "198.51.100.7", "core.example")}),
       "",
       Finding::RouteEnds,
       2,
       Segment::Transit,
       {"после хопа 2", "core.example"}},
      {"three routers circle to the end of the route",
       unreachable(
           "203.0.113.10",
           {hop(1, "192.168.1.1"), hop(2, "198.51.100.1"), hop(3, "192.0.2.1"), hop(4, "192.0.2.2"),
            hop(5, "192.0.2.3"), hop(6, "192.0.2.1"), hop(7, "192.0.2.2"), silent(8),
            hop(9, "192.0.2.1"), hop(10, "192.0.2.2"), hop(11, "192.0.2.3")}),
       "",
       Finding::RoutingLoop,
       11,
       Segment::Transit,
       {"Начиная с хопа 3", "между 192.0.2.1, 192.0.2.2 и 192.0.2.3", "петля маршрутизации"}},
      {"one router answering two hops in a row is no loop",
       unreachable("203.0.113.10", {hop(1, "192.168.1.1"), hop(2, "198.51.100.1"),
                                    hop(3, "198.51.100.1"), hop(4, "198.51.100.1"), silent(5)}),
       "",
       Finding::RouteEnds,
       4,
       Segment::Transit,
       {"после хопа 4"}},
      {"an address met again once, then the route goes on, is no loop",
       unreachable("203.0.113.10", {hop(1, "192.168.1.1"), hop(2, "192.0.2.1"), hop(3, "192.0.2.2"),
                                    hop(4, "192.0.2.1"), hop(5, "192.0.2.9"), silent(6)}),
       "",
       Finding::RouteEnds,
       5,
       Segment::Transit,
       {"после хопа 5"}},
      {"slow from the home router on: the delay starts at home",
       target("203.0.113.10", {true, 400, ""}, kOK, kOK,
              {hop(1, "192.168.1.1", "", 380), hop(2, "198.51.100.1", "", 390),
               hop(3, "203.0.113.10", "", 398)}),
       "",
       Finding::Slow,
       3,
       Segment::Target,
       {"400 мс", "на хопе 1 — 192.168.1.1 в домашней сети игрока"}},
      {"slow, rising a little at every hop: no hop named",
       target("203.0.113.10", {true, 200, ""}, kOK, kOK,
              {hop(1, "192.168.1.1", "", 40), hop(2, "198.51.100.1", "", 80),
               hop(3, "192.0.2.1", "", 120), hop(4, "192.0.2.9", "", 160),
               hop(5, "203.0.113.10", "", 195)}),
       "",
       Finding::Slow,
       5,
       Segment::Target,
       {"200 мс", "набирается постепенно"}},
      {"slow only at the server itself",
       target("203.0.113.10", {true, 300, ""}, kOK, kOK,
              {hop(1, "192.168.1.1", "", 1), hop(2, "198.51.100.1", "", 9),
               hop(3, "203.0.113.10", "", 290)}),
       "",
       Finding::Slow,
       3,
       Segment::Target,
       {"300 мс", "медленно отвечает сам сервер"}},
      {"an IPv4-mapped IPv6 host is an IPv4 host",
       unreachable("::ffff:203.0.113.10", {hop(1, "192.168.1.1"), silent(2)}),
       "",
       Finding::RouteEnds,
       1,
       Segment::Player,
       {"после хопа 1"}},
      {"no route at all",
       unreachable("203.0.113.10", {}),
       "203.0.113.0/24",
       Finding::NoRoute,
       std::nullopt,
       Segment::Silent,
       {"маршрут не получен", "не определить"}},
      {"no hop answered",
       unreachable("203.0.113.10", {silent(1), silent(2), silent(3)}),
       "",
       Finding::NoRoute,
       std::nullopt,
       Segment::Silent,
       {"ни один узел", "не определить"}},
  };
}

TEST(Diagnosis, VerdictForEachKindOfTarget) {
  // The loop keeps the returned vector alive until it ends, so c stays valid through the body.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Label);
    // An empty list parses without error to blocks that contain nothing, so rows without a
    // provider need no branch of their own.
    auto provider = AddressBlocks::parse(c.Provider);
    // An ASSERT leaves the whole test, so the rows after a failing one do not run; an EXPECT lets
    // them go on. ASSERT is used here where the lines below would have nothing valid to work on.
    ASSERT_FALSE(provider.Err) << provider.Err.text();
    const TargetVerdict verdict = diagnoseTarget(c.Check, provider.Value);
    EXPECT_EQ(verdict.What, c.What);
    for (const std::string& part : c.Said)
      EXPECT_NE(verdict.Sentence.find(part), std::string::npos)
          << part << " in " << verdict.Sentence;
    // The evidence: every check's outcome, and the hop the verdict rests on.
    ASSERT_EQ(verdict.Checks.size(), 3u);
    // rfind with position 0 can match only at the very start, so this tests a prefix. It also
    // fixes the order of the lines: ICMP first, then TCP, then UDP.
    EXPECT_EQ(verdict.Checks[0].rfind("ICMP: ", 0), 0u);
    // A failed check must show its own error text, so a skipped TCP check has to read as skipped
    // and not merely as failed.
    EXPECT_NE(verdict.Checks[1].find(c.Check.TCP.OK ? "OK" : c.Check.TCP.Err), std::string::npos);
    EXPECT_NE(verdict.Checks[2].find(c.Check.UDP.OK ? "OK" : c.Check.UDP.Err), std::string::npos);
    // The verdict must carry the ICMP trace unchanged, silent hops included, because EndHop and
    // HopSegments are positions in it.
    EXPECT_EQ(verdict.Route, c.Check.ICMPTrace);
    // One segment per hop; checked with ASSERT because the loop and the end-hop check below index
    // HopSegments by positions in Route.
    ASSERT_EQ(verdict.HopSegments.size(), verdict.Route.size());
    // Both must agree on whether there is an end hop before EndHop is dereferenced below.
    ASSERT_EQ(verdict.EndHop.has_value(), c.EndTTL.has_value());
    if (c.EndTTL) {
      // EndHop is an index into Route, while the table gives a TTL, so the hop is fetched first
      // and its TTL compared after.
      const HopInfo& end = verdict.Route[*verdict.EndHop];
      EXPECT_EQ(end.TTL, *c.EndTTL);
      // The route may end only at a hop that answered; silent hops behind it say nothing about
      // where it stopped.
      EXPECT_FALSE(end.Lost);
      EXPECT_EQ(verdict.EndSegment, c.Where);
      // The segment is stated twice in the verdict, for the end and for the hop at that position,
      // and the two must not drift apart.
      EXPECT_EQ(verdict.HopSegments[*verdict.EndHop], c.Where);
      EXPECT_NE(verdict.HopEvidence.find("хоп " + std::to_string(end.TTL) + ", " + end.IP),
                std::string::npos)
          << verdict.HopEvidence;
    } else {
      // With no answering hop there is nothing to point at, so the evidence must be empty rather
      // than name a silent hop.
      EXPECT_TRUE(verdict.HopEvidence.empty());
    }
    // Holds in both directions: a lost hop must be marked Silent, and a hop that answered must be
    // given some other segment, whatever the verdict.
    for (std::size_t i = 0; i < verdict.Route.size(); ++i)
      EXPECT_EQ(verdict.HopSegments[i] == Segment::Silent, verdict.Route[i].Lost) << "hop " << i;
  }
}

// Several targets in one report, and whether the report-level summary may blame the player's
// connection for them.
struct ReportCase {
  const char* Label;
  std::vector<ServerCheck> Targets;
  bool PlayerSide;  // the report-level word on the player's connection is said
};

// One target that gets further, or whose route is unknown, is enough to keep the summary empty,
// because it shows or leaves open that the player's own connection is not the cause.
TEST(Diagnosis, PlayerConnectionSaidOnlyWhenEveryTargetEndsOnThePlayersSide) {
  const ServerCheck atRouter =
      unreachable("203.0.113.10", {hop(1, "192.168.1.1", "router.lan"), silent(2), silent(3)});
  const ServerCheck atCGNAT =
      unreachable("203.0.113.20", {hop(1, "192.168.1.1"), hop(2, "100.64.3.1"), silent(3)});
  // Hop 2 is a public address outside the provider's block, so this target ends in transit, past
  // the player's side.
  const ServerCheck inTransit =
      unreachable("203.0.113.30", {hop(1, "192.168.1.1"), hop(2, "198.51.100.1"), silent(3)});
  // An empty trace gives no end hop, so it cannot support a claim about the player's side, even
  // next to a target that does.
  const ServerCheck noRoute = unreachable("203.0.113.40", {});
  const ServerCheck fine = target("203.0.113.10", kOK, kOK, kOK, kFullRoute);
  // The empty list needs its row: a plain "every target ends there" test is true for no targets,
  // and would put a summary on a report without any.
  const std::vector<ReportCase> reportCases = {
      {"all targets fail at the player's side", {atRouter, atCGNAT, atRouter}, true},
      {"a single target failing at the player's router", {atRouter}, true},
      {"one target fails in transit", {atRouter, inTransit}, false},
      {"one target is reachable", {atCGNAT, fine}, false},
      {"one target has no route", {atRouter, noRoute}, false},
      {"no targets", {}, false},
  };
  // Holds the hosts of the targets but none of the hops in the failing routes, so it does not
  // change where those routes end.
  auto provider = AddressBlocks::parse("203.0.113.0/24");
  ASSERT_FALSE(provider.Err);
  for (const ReportCase& c : reportCases) {
    SCOPED_TRACE(c.Label);
    Report report;
    report.PlayerIP = "198.51.100.200";
    report.Servers = c.Targets;
    const ReportDiagnosis diagnosis = diagnoseReport(report, provider.Value);
    // Target verdicts are matched by position below, so the sizes must agree before either list is
    // indexed.
    ASSERT_EQ(diagnosis.Targets.size(), c.Targets.size());
    // The report must give each target the sentence it gets when diagnosed alone, in the same
    // order; neighbouring targets may influence only the summary.
    for (std::size_t i = 0; i < c.Targets.size(); ++i)
      EXPECT_EQ(diagnosis.Targets[i].Sentence,
                diagnoseTarget(c.Targets[i], provider.Value).Sentence);
    // Compares both ways: the summary must be present when PlayerSide is true and empty when it is
    // false. The text is printed to show what was said by mistake.
    EXPECT_EQ(!diagnosis.Summary.empty(), c.PlayerSide) << diagnosis.Summary;
    if (c.PlayerSide) {
      EXPECT_NE(diagnosis.Summary.find("Интернет у игрока работает"), std::string::npos);
      EXPECT_NE(diagnosis.Summary.find("отчёт до нас дошёл"), std::string::npos);
      // The summary must not name Wi-Fi: nothing in the report built here tells how the player is
      // connected.
      EXPECT_EQ(diagnosis.Summary.find("Wi-Fi"), std::string::npos);
    }
  }
}

// Checks both sides of the parser: what a valid list contains, and that an invalid one yields an
// error and no blocks.
TEST(AddressBlocks, ParsesListsAndMatchesPrefixes) {
  struct Match {
    const char* Blocks;
    const char* Address;
    bool Inside;
  };
  const std::vector<Match> matches = {
      {"203.0.113.0/24", "203.0.113.255", true},
      {"203.0.113.0/24", "203.0.114.0", false},
      {"203.0.113.0/25", "203.0.113.128", false},
      {" 198.51.100.7 , 2001:db8::/32", "198.51.100.7", true},
      {" 198.51.100.7 , 2001:db8::/32", "198.51.100.8", false},
      {"198.51.100.7,2001:db8::/32", "2001:db8:ffff::1", true},
      {"198.51.100.7,2001:db8::/32", "2001:db9::1", false},
      {"203.0.113.0/24", "::ffff:203.0.113.9", true},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"", "192.0.2.1", false},
  };
  for (const Match& m : matches) {
    SCOPED_TRACE(std::string(m.Blocks) + " / " + m.Address);
    auto blocks = AddressBlocks::parse(m.Blocks);
    ASSERT_FALSE(blocks.Err) << blocks.Err.text();
    auto address = checker::parseIPAddress(m.Address);
    // Guards the dereference below and catches a mistyped address in the table, which would
    // otherwise look like a failed match.
    ASSERT_TRUE(address);
    EXPECT_EQ(blocks.Value.contains(*address), m.Inside);
  }
  // Lengths past 32 bits for IPv4 and 128 for IPv6, a missing or non-numeric length, a host name,
  // a bad second entry, and an address with a zone.
  for (const char* bad : {"203.0.113.0/33", "2001:db8::/129", "203.0.113.0/", "203.0.113.0/x",
                          "example.net/24", "203.0.113.0/24,10.0.0.256", "fe80::1%eth0/64"}) {
    SCOPED_TRACE(bad);
    auto blocks = AddressBlocks::parse(bad);
    EXPECT_TRUE(blocks.Err);
    EXPECT_TRUE(blocks.Value.empty());
  }
}

// The summary rows the incident views count must say what the verdict says
// of the same route: where it ends, and its public hops (each once, in
// canonical text, the player's side left out).
TEST(TargetSummaries, AgreeWithTheVerdictsRoute) {
  // The table's checks go in first and the extra routes after them. The last assertions rely on
  // this order: the first extra route is row cases().size().
  std::vector<ServerCheck> checks;
  for (const Case& c : cases()) checks.push_back(c.Check);
  // Spellings and gaps the verdict table lacks. The first route names two addresses in two
  // spellings each, so four hops must shrink to two. Others have only player-side hops, a hop that
  // answered with text that is no address or with none, only silent hops, or no hops.
  const std::vector<std::vector<HopInfo>> routes = {
      {hop(1, "2001:DB8:0:0::1", "upper.example"), hop(2, "::ffff:198.51.100.9"),
       hop(3, "2001:db8::1"), hop(4, "198.51.100.9", "again.example")},
      {hop(1, "10.0.0.1"), hop(2, "fe80::1"), hop(3, "100.127.255.254", "cgnat.example")},
      {hop(1, "198.51.100.1"), hop(2, "not an address", "named.example"), silent(3)},
      {hop(1, "198.51.100.1"), hop(2, "203.0.113.1"), hop(3, "", "no address.example"), silent(4)},
      {hop(1, "192.0.2.01"), hop(2, "::ffff:10.1.2.3", "mapped-home.example")},
      {silent(1), silent(2)},
      {},
  };
  for (const auto& route : routes) checks.push_back(unreachable("203.0.113.10", route));
  Report report;
  report.Servers = checks;
  const std::vector<TargetSummary> rows = summariseTargets(report);
  // One row per target, in the report's order; the loop below pairs them by index.
  ASSERT_EQ(rows.size(), checks.size());
  for (std::size_t n = 0; n < checks.size(); ++n) {
    SCOPED_TRACE("target " + std::to_string(n));
    // No provider blocks are given, as summariseTargets() receives none either: it has only the
    // report to work from.
    const TargetVerdict verdict = diagnoseTarget(checks[n], AddressBlocks());
    // The expected list is worked out here from the verdict's route, so the summary is held to the
    // route the verdict shows and not to a second table.
    std::vector<std::string> hops;
    for (const HopInfo& h : verdict.Route) {
      auto address = checker::parseIPAddress(h.IP);
      // The order matters: the address is dereferenced only after it is known to have parsed. What
      // passes is a public hop that answered.
      if (h.Lost || !address || isPlayerSideAddress(*address)) continue;
      const std::string text = checker::formatIPAddress(*address);
      // Compares canonical text, so two spellings of an address count once, and keeps the order in
      // which the hops were first met.
      if (std::find(hops.begin(), hops.end(), text) == hops.end()) hops.push_back(text);
    }
    EXPECT_EQ(rows[n].RouteHops, hops);
    // Both stay empty when the verdict has no end hop, and the row must then be empty too.
    std::string endIP, endHost;
    if (verdict.EndHop) {
      const HopInfo& end = verdict.Route[*verdict.EndHop];
      // The name is taken only together with a readable address, so an end hop whose address does
      // not parse leaves both fields empty.
      if (auto address = checker::parseIPAddress(end.IP)) {
        endIP = checker::formatIPAddress(*address);
        endHost = end.Host;
      }
    }
    EXPECT_EQ(rows[n].EndIP, endIP);
    EXPECT_EQ(rows[n].EndHost, endHost);
    EXPECT_EQ(rows[n].Host, checks[n].Host);
  }
  // The table reaches the cases that matter.
  EXPECT_EQ(rows[cases().size()].RouteHops,
            (std::vector<std::string>{"2001:db8::1", "198.51.100.9"}));
  // The route ends at hop 4, whose address was already listed from hop 2; dropping the repeat from
  // RouteHops must not move the end.
  EXPECT_EQ(rows[cases().size()].EndIP, "198.51.100.9");
  // A player-side address is left out of RouteHops but is still recorded as the end of the route.
  EXPECT_EQ(rows[cases().size() + 1].EndIP, "100.127.255.254");
  // "named.example" belongs to a hop without a readable address, so it must not turn up as the
  // end's name.
  EXPECT_EQ(rows[cases().size() + 2].EndHost, "");
}

}  // namespace
}  // namespace reportsvc
