// Routes a support engineer meets every day, each with the verdict it must
// get: read by the verdicts directly (unit) and through the running
// service's JSON and page (integration). The networks: the player's ISP
// 198.51.100.0/25 and 198.18.0.0/16 (AS64510) with its backbone
// 192.0.2.192/26 (AS64511, the same organisation), the hosting's backbone
// 198.51.100.128/25 (AS64531, one of the provider's AS numbers), transit
// 192.0.2.0/24 (AS64520), the hosting 203.0.113.0/24 (AS64530) whose first
// /28 is in the provider's prefixes; 203.0.113.4/30 in those prefixes is
// still the transit's in the owner table. Each pattern checks a port of
// its own, so the players who checked it are its own too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "formats/records.h"

namespace reportsvc::testing {

inline constexpr const char* kPatternOwnersCSV =
    "198.51.100.0,198.51.100.127,64510,\"Player \"\"Home\"\" ISP\"\n"
    "198.51.100.128,198.51.100.255,64531,\"Hosting Backbone, Ltd\"\n"
    "192.0.2.0,192.0.2.255,64520,Transit Net\n"
    "203.0.113.0,203.0.113.255,64530,Hosting Co\n"
    "192.0.2.192,192.0.2.255,64511,\"Player \"\"Home\"\" ISP\"\n"
    "198.18.0.0,198.18.255.255,64510,\"Player \"\"Home\"\" ISP\"\n"
    "203.0.113.4,203.0.113.7,64520,Transit Net\n";
inline constexpr const char* kPatternProviderPrefixes = "203.0.113.0/28";
inline constexpr std::int64_t kPatternProviderASN = 64531;
inline constexpr const char* kPatternPlayerIP = "198.51.100.20";

// Filled by position in verdictPatterns(), so the field order matters: swapping two neighbours of
// the same type, such as Kind and RouteEnd, still compiles. The last two fields have defaults, and
// most entries leave them out; an entry that sets ListedName must first write std::nullopt for
// Peers. A new field belongs at the end with a default, or existing entries will shift.
struct VerdictPattern {
  // playerSidePatterns() repeats three of these word for word, so a label changed here must be
  // changed there too.
  std::string Label;
  checker::ServerCheck Check;
  // Not implied by RouteEnd: a route that ends at hop_limit is unreachable when its addresses keep
  // changing, but routing_loop when two of them alternate.
  std::string Kind;
  // In the table, "target" means the trace reached the server, "hop" that silence follows the last
  // answer, "hop_limit" that hop 20 still answered without being the target, and "silent" that no
  // hop answered or there is no route at all.
  std::string RouteEnd;
  // Unset exactly where RouteEnd is "silent", as there is no answering hop to place.
  std::optional<std::string> Segment;  // of the last answering hop
  // Counts to the last hop that answered, not to the end of the list: a route with answers at 1, 4
  // and 5 and silence at 6 and 7 expects 5.
  std::optional<std::int64_t> LastTTL;
  std::optional<std::int64_t> LastASN;  // the last hop's owner
  // Exact fragments, with hop numbers, addresses and owner names written out, so a change to a
  // pattern's route or to the owner table usually means changing these too.
  std::vector<std::string> Said;        // parts the sentence holds
  // Often word stems, so that one entry catches every ending: "транзит" also rules out
  // "транзитной", and "хоп" rules out any mention of a hop.
  std::vector<std::string> NeverSaid;   // parts it must not hold
  // The players who checked the same target in the last hour, the player
  // included (whose report fails): in the player's network (its ISP) and
  // elsewhere.
  std::optional<PeerComparison> Peers = std::nullopt;
  // The target is a name on the server list that the service resolves
  // itself (kPatternListedHosts): through the service only where a DNS
  // server answers for it.
  bool ListedName = false;
};

// The listed names and what they resolve to: one without a PTR record at an
// address of the hosting outside the provider's prefixes, one with IPv6
// addresses alone.
struct ListedHost {
  // The patterns repeat these names literally in Check.Host; the two must stay equal for the name
  // to resolve.
  std::string Name;
  std::vector<std::string> Addresses;
};
inline const std::vector<ListedHost> kPatternListedHosts = {
    {"game.example", {"203.0.113.77"}},
    {"game6.example", {"2001:db8::77"}},
};

// The window the peers are counted in.
inline constexpr std::int64_t kPatternPeerWindowMs = 60 * 60 * 1000;

// The reply time grows by 1 ms a hop, 5 ms at hop 1 and 24 ms at hop 20, so these routes never
// show a jump that could be read as latency.
inline checker::HopInfo at(std::int64_t ttl, std::string ip, std::string host = "") {
  return {ttl, std::move(ip), std::move(host), 4 + ttl, false};
}
// For routes where the reply times decide the verdict. A rise from 12 to 330 ms that lasts to the
// target is latency at that hop; 280 ms followed by 19 ms is only a router slow to answer.
inline checker::HopInfo timed(std::int64_t ttl, std::string ip, std::string host, std::int64_t ms) {
  return {ttl, std::move(ip), std::move(host), ms, false};
}
// A silent hop keeps its place and number. The flag marks it as unanswered, so the 0 ms isn't a
// reply time.
inline checker::HopInfo quiet(std::int64_t ttl) {
  return {ttl, "", "", 0, true};
}

// Builds one target's check from its three probe results and a single route, which stands in for
// every trace the check would hold. Patterns that need another host change it on the returned
// value.
inline checker::ServerCheck patternTarget(std::string name, checker::ProtoResult icmp,
                                          checker::ProtoResult tcp, checker::ProtoResult udp,
                                          std::vector<checker::HopInfo> route) {
  checker::ServerCheck check;
  check.Name = std::move(name);
  // The same address as the last hop of toTarget, which is how that route counts as having reached
  // the server.
  check.Host = "203.0.113.10";
  // Only a starting value: verdictPatterns() gives each pattern its own port at the end.
  check.Port = 27015;
  check.ICMP = std::move(icmp);
  check.TCP = std::move(tcp);
  check.UDP = std::move(udp);
  // Must come before the two copies below, which read it back from the check, because the route
  // parameter is moved from here. It is set even when the ping succeeded.
  check.ICMPTrace = std::move(route);
  // A failed ping brings all three traces; otherwise only the failed protocol gets one. With ping
  // and UDP fine and TCP refused, the check holds the ICMP and TCP traces and no UDP trace.
  if (!check.ICMP.OK || !check.TCP.OK) check.TCPTrace = check.ICMPTrace;
  if (!check.ICMP.OK || !check.UDP.OK) check.UDPTrace = check.ICMPTrace;
  return check;
}

// Builds a new list on each call, so a caller may change its copy. Entry order sets the ports:
// adding at the end keeps the existing ones, inserting earlier shifts those after it.
inline std::vector<VerdictPattern> verdictPatterns() {
  const checker::ProtoResult ok{true, 21, ""};
  // The TCP-refused pattern expects this text quoted in its sentence, so the wording must change
  // in both places.
  const checker::ProtoResult refused{false, 0, "нет соединения"};
  const checker::ProtoResult noAnswer{false, 0, "нет ответа"};
  const checker::ProtoResult timeout{false, 0, "таймаут"};
  // Fails like noAnswer and differs only in its text. That difference must keep the verdict from
  // blaming the ports: the pattern with a lost echo expects to be told that TCP and UDP were not
  // checked.
  const checker::ProtoResult skipped{false, 0, "пропущено (нет ICMP)"};
  const checker::ProtoResult notRun{false, 0, ""};
  // Home router, ISP, transit, hosting edge, server. Patterns using it expect hop 5 and AS64530 as
  // the last answer, so a longer or shorter route changes their expectations.
  const std::vector<checker::HopInfo> toTarget = {
      at(1, "192.168.1.1", "router.lan"), at(2, "198.51.100.1", "bras.isp.example"),
      at(3, "192.0.2.1", "core.transit.example"), at(4, "203.0.113.1", "edge.hosting.example"),
      at(5, "203.0.113.10")};
  std::vector<checker::HopInfo> long20 = {at(1, "192.168.1.1"), at(2, "198.51.100.1")};
  for (std::int64_t ttl = 3; ttl <= 20; ++ttl)
    long20.push_back(at(ttl, "192.0.2." + std::to_string(ttl)));
  std::vector<checker::HopInfo> loop = {at(1, "192.168.1.1"), at(2, "198.51.100.1"),
                                        at(3, "192.0.2.1", "core.transit.example")};
  for (std::int64_t ttl = 4; ttl <= 20; ++ttl)
    loop.push_back(ttl % 2 == 0 ? at(ttl, "192.0.2.5", "r5.transit.example")
                                : at(ttl, "192.0.2.6", "r6.transit.example"));
  // Words that blame a network.
  const std::vector<std::string> blames = {"сети игрока", "провайдера игрока", "транзит",
                                           "сети хостинга", "обрыв"};
  // Some entries differ from another only in Peers, which must change the sentence: the ISP outage
  // repeats the route that stops at the ISP, and "UDP only here" repeats "UDP only". Peers holds
  // failed and total in the player's network, then failed and total elsewhere, counting the
  // player. For {1, 5, 0, 40} the sentence says 44 others, 5 - 1 + 40.
  std::vector<VerdictPattern> patterns = {
      {"all three checks pass",
       patternTarget("Reachable", ok, ok, ok, toTarget),
       "reachable",
       "target",
       "hosting",
       5,
       64530,
       {"доступен"},
       {}},
      {"TCP refused while the responder answers UDP: the server is up",
       patternTarget("TCP only", ok, refused, ok, toTarget),
       "tcp_blocked",
       "target",
       "hosting",
       5,
       64530,
       {"Сервер работает", "только TCP (нет соединения)"},
       {"остановлен", "никто не слушает"}},
      {"UDP dropped while TCP answers",
       patternTarget("UDP only", ok, ok, noAnswer, toTarget),
       "udp_blocked",
       "target",
       "hosting",
       5,
       64530,
       {"UDP", "не доходит"},
       {}},
      {"both ports silent while the host answers",
       patternTarget("Ports", ok, noAnswer, noAnswer, toTarget),
       "ports_failed",
       "target",
       "hosting",
       5,
       64530,
       {"фильтруются"},
       {}},
      {"echo lost, ports skipped, the trace reached the target",
       patternTarget("Echo", timeout, skipped, skipped, toTarget),
       "ping_lost_route_reached",
       "target",
       "hosting",
       5,
       64530,
       {"проверки TCP и UDP", "не выполнялись", "Нужна новая проверка"},
       blames},
      {"private hop after the provider's edge, then silence",
       patternTarget(
           "Behind the edge", timeout, skipped, skipped,
           {at(1, "192.168.1.1"), at(2, "198.51.100.1"), at(3, "192.0.2.1"),
            at(4, "203.0.113.1", "edge.hosting.example"), at(5, "10.20.0.5"), quiet(6), quiet(7)}),
       "unreachable",
       "hop",
       "hosting",
       5,
       std::nullopt,
       {"сети хостинга", "10.20.0.5", "после хопа 5 или на обратном пути"},
       {"сети игрока", "провайдера игрока"}},
      {"the hop after the home router is the player's own ISP",
       patternTarget(
           "At the ISP", timeout, skipped, skipped,
           {at(1, "192.168.0.1"), at(2, "198.51.100.3", "bras.isp.example"), quiet(3), quiet(4)}),
       "unreachable",
       "hop",
       "player_isp",
       2,
       64510,
       {"сети провайдера игрока", "AS64510 Player \"Home\" ISP", "после хопа 2"},
       {"транзит"}},
      {"shared address space right after the home network",
       patternTarget("At the CGNAT", timeout, skipped, skipped,
                     {at(1, "192.168.0.1"), at(2, "100.64.7.1"), quiet(3)}),
       "unreachable",
       "hop",
       "player_isp",
       2,
       std::nullopt,
       {"сети провайдера игрока", "100.64.7.1"},
       {"транзит"}},
      {"the home router answers, nothing after it",
       patternTarget("At home", timeout, skipped, skipped,
                     {at(1, "192.168.1.1", "router.lan"), quiet(2), quiet(3)}),
       "unreachable",
       "hop",
       "player",
       1,
       std::nullopt,
       {"домашней сети игрока", "после хопа 1 или на обратном пути"},
       {}},
      {"a 20-hop route that never reached the target",
       patternTarget("Far away", timeout, skipped, skipped, long20),
       "unreachable",
       "hop_limit",
       "transit",
       20,
       64520,
       {"все 20 хопов", "не обрыв"},
       {"после хопа 20", "обрывается"}},
      {"silent middle hops with answering hops after them",
       patternTarget("Quiet middle", timeout, skipped, skipped,
                     {at(1, "192.168.1.1"), quiet(2), quiet(3), at(4, "192.0.2.1"),
                      at(5, "192.0.2.9", "edge.transit.example"), quiet(6), quiet(7)}),
       "unreachable",
       "hop",
       "transit",
       5,
       64520,
       {"хопа 5 — 192.0.2.9", "транзитной", "после хопа 5 или на обратном пути"},
       {"после хопа 2", "после хопа 3"}},
      {"a hop of the provider's AS number outside its prefixes",
       patternTarget("Backbone", timeout, skipped, skipped,
                     {at(1, "192.168.1.1"), at(2, "192.0.2.1"), at(3, "198.51.100.200"), quiet(4)}),
       "unreachable",
       "hop",
       "hosting",
       3,
       kPatternProviderASN,
       {"сети хостинга", "AS64531"},
       {"транзит"}},
      {"the time ran out before any check",
       patternTarget("Late", notRun, notRun, notRun, {}),
       "not_checked",
       "silent",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"не выполнялись", "новая проверка"},
       blames},
      {"no hop answered",
       patternTarget("Dark", timeout, skipped, skipped, {quiet(1), quiet(2), quiet(3)}),
       "unreachable",
       "silent",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"ни один узел"},
       {}},
      {"TCP connects, yet neither TCP nor UDP gets an answer: the hosting's side",
       patternTarget("Silent responder", ok, noAnswer, noAnswer, toTarget),
       "ports_failed",
       "target",
       "hosting",
       5,
       64530,
       {"TCP-соединение с портом", "путь до сервера открыт", "защита от DDoS-атак",
        "сторона хостинга, а не игрока"},
       {"по пути"}},
      {"two routers alternate up to the hop limit: a routing loop",
       patternTarget("Loop", timeout, skipped, skipped, loop),
       "routing_loop",
       "hop_limit",
       "transit",
       20,
       64520,
       {"маршрут зациклился", "Начиная с хопа 4",
        "по кругу между 192.0.2.5 (r5.transit.example, сеть AS64520 Transit Net) и 192.0.2.6 "
        "(r6.transit.example, сеть AS64520 Transit Net) в транзитной сети",
        "петля маршрутизации — обрыв", "владелец этих маршрутизаторов (сеть AS64520 Transit Net)"},
       {"не обрыв", "длиннее"}},
      {"30 of 30 players of the player's ISP fail, 0 of 300 elsewhere: the ISP's outage",
       patternTarget("ISP outage", timeout, skipped, skipped,
                     {at(1, "192.168.0.1"), at(2, "198.51.100.3", "bras.isp.example"), quiet(3),
                      quiet(4)}),
       "unreachable",
       "hop",
       "player_isp",
       2,
       64510,
       {"после хопа 2", "не отвечает у 30 из 30 игроков сети AS64510 Player \"Home\" ISP",
        "отвечает у всех 300 игроков других сетей",
        "сбой у провайдера игрока (AS64510 Player \"Home\" ISP)", "роутер и антивирус здесь ни при чём",
        "ничего исправить не может"},
       {"Для сравнения"},
       PeerComparison{30, 30, 0, 300}},
      {"only this player's UDP fails, every other player passes: the player's side",
       patternTarget("UDP only here", ok, ok, noAnswer, toTarget),
       "udp_blocked",
       "target",
       "hosting",
       5,
       64530,
       {"UDP до игрового порта не доходит", "только у этого игрока", "у остальных 44 игроков",
        "сервер и хостинг в порядке", "UDP отбрасывает роутер игрока", "его провайдер"},
       {"на узле", "Для сравнения"},
       PeerComparison{1, 5, 0, 40}},
      {"reply times step up at a transit hop and stay high to the target",
       patternTarget("Slow", {true, 350, ""}, ok, ok,
                     {timed(1, "192.168.1.1", "", 1), timed(2, "198.51.100.1", "", 8),
                      timed(3, "192.0.2.1", "core.transit.example", 12),
                      timed(4, "192.0.2.9", "edge.transit.example", 330),
                      timed(5, "203.0.113.1", "edge.hosting.example", 338),
                      timed(6, "203.0.113.10", "", 345)}),
       "reachable",
       "target",
       "hosting",
       6,
       64530,
       {"Сервер доступен", "большой задержкой", "350 мс",
        "на хопе 4 — 192.0.2.9 (edge.transit.example, сеть AS64520 Transit Net) в транзитной "
        "сети",
        "держится до самого сервера"},
       {"хопе 5", "хопе 3"}},
      {"one slow middle hop with fast hops after it: ICMP answer delay, no latency",
       patternTarget("Late answers", ok, ok, ok,
                     {timed(1, "192.168.1.1", "", 1), timed(2, "198.51.100.1", "", 8),
                      timed(3, "192.0.2.1", "core.transit.example", 280),
                      timed(4, "203.0.113.1", "edge.hosting.example", 19),
                      timed(5, "203.0.113.10", "", 21)}),
       "reachable",
       "target",
       "hosting",
       5,
       64530,
       {"Сервер доступен"},
       {"задерж", "хоп"}},
      {"a backbone hop of the player's ISP under another AS number of the same organisation",
       patternTarget("ISP backbone", timeout, skipped, skipped,
                     {at(1, "192.168.1.1"), at(2, "198.51.100.1", "bras.isp.example"),
                      at(3, "192.0.2.200", "core.isp.example"), quiet(4), quiet(5)}),
       "unreachable",
       "hop",
       "player_isp",
       3,
       64511,
       {"хопа 3 — 192.0.2.200 (core.isp.example, сеть AS64511 Player \"Home\" ISP) в сети "
        "провайдера игрока"},
       {"транзит"}},
      {"a hop in the provider's prefixes that the owner table gives to another network",
       patternTarget("Bought block", timeout, skipped, skipped,
                     {at(1, "192.168.1.1"), at(2, "198.51.100.1"), at(3, "192.0.2.1"),
                      at(4, "203.0.113.5", "edge2.hosting.example"), quiet(5), quiet(6)}),
       "unreachable",
       "hop",
       "hosting",
       4,
       64520,
       {"хопа 4 — 203.0.113.5 (edge2.hosting.example) в сети хостинга"},
       {"Transit Net", "транзит"}},
      {"a host listed by an IPv6 address, which the checker cannot probe",
       [&] {
         checker::ServerCheck check = patternTarget("IPv6 host", noAnswer, skipped, skipped, {});
         // The address form must decide the verdict here: the same failed probes without a route
         // must give not_checkable, not unreachable or a lost route.
         check.Host = "2001:db8::10";
         return check;
       }(),
       "not_checkable",
       "silent",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"IPv6-адресом 2001:db8::10", "только по IPv4", "проверить не может",
        "ошибка в списке серверов", "нужно указать IPv4-адрес"},
       {"потерял", "маршрут не получен"}},
      {"a listed name without a PTR record: the trace reaches its address",
       [&] {
         checker::ServerCheck check =
             patternTarget("Named", timeout, skipped, skipped,
                           {at(1, "192.168.1.1"), at(2, "198.51.100.1"), at(3, "192.0.2.1"),
                            at(4, "203.0.113.77")});
         check.Host = "game.example";
         return check;
       }(),
       "ping_lost_route_reached",
       "target",
       "hosting",
       4,
       64530,
       {"трассировка дошла до него самого (хоп 4, 203.0.113.77)", "Нужна новая проверка"},
       {"Связь теряется", "транзит"},
       std::nullopt,
       true},
      {"a listed name without a PTR record answers: its short route ends at the server",
       [&] {
         // All three probes pass, so only the ICMP trace is filled. The route has no transit or
         // edge hop, and its third hop must still be taken for the server itself.
         checker::ServerCheck check = patternTarget(
             "Named, reachable", ok, ok, ok,
             {at(1, "192.168.1.1"), at(2, "198.51.100.1"), at(3, "203.0.113.77")});
         check.Host = "game.example";
         return check;
       }(),
       "reachable",
       "target",
       "hosting",
       3,
       64530,
       {"Сервер доступен"},
       {},
       std::nullopt,
       true},
      {"a listed name with IPv6 addresses alone",
       [&] {
         checker::ServerCheck check = patternTarget("Named IPv6", noAnswer, skipped, skipped, {});
         // Nothing in the name shows that it is IPv6 only; that comes from resolving it, so the
         // sentence must speak of the name rather than of an address as in the literal IPv6
         // pattern.
         check.Host = "game6.example";
         return check;
       }(),
       "not_checkable",
       "silent",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"именем game6.example, у которого есть только IPv6-адреса", "только по IPv4",
        "ошибка в списке серверов", "имя с IPv4-адресом"},
       {"маршрут не получен"},
       std::nullopt,
       true},
  };
  // The first pattern gets 27015, the second 27016 and so on. Most patterns share one host, so the
  // port is what keeps the peers counted for one from counting for another.
  for (std::size_t i = 0; i < patterns.size(); ++i)
    patterns[i].Check.Port = 27015 + static_cast<std::int64_t>(i);
  return patterns;
}

// The labels of the patterns whose routes all end on the player's side: a
// report of just these gets the report-level word on the player's network.
inline std::vector<std::string> playerSidePatterns() {
  // A fixed choice, not every pattern whose segment is player_isp: the ISP outage and the ISP
  // backbone hop are not in it. A new pattern joins only when its label is added here.
  return {"the hop after the home router is the player's own ISP",
          "shared address space right after the home network",
          "the home router answers, nothing after it"};
}

}  // namespace reportsvc::testing
