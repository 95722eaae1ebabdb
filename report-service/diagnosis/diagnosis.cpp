#include "diagnosis/diagnosis.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/text.h"
#include "diagnosis/reply_time.h"
#include "formats/reasons.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::ProtoResult;
using checker::ReasonKind;
using checker::ServerCheck;

// A failed check shows its error text; one with neither success nor error is shown as not run, the
// same reading as in ran.
std::string outcomeText(const char* check, const ProtoResult& result) {
  std::string text = std::string(check) + ": ";
  if (result.OK) return text + "OK, " + formatReplyTime(result.Ms);
  return text + (result.Err.empty() ? std::string("не выполнена") : result.Err);
}

// A check with no reason and no success never ran: the target's time had
// run out before it.
bool ran(const ProtoResult& result) {
  return result.OK || !result.Err.empty();
}

// A hop with an empty address counts as silent even when it is not marked lost, because there is
// nothing to place or print.
bool answered(const HopInfo& hop) {
  return !hop.Lost && !hop.IP.empty();
}

// Reverse names compare without case and without a trailing dot.
std::string plainName(std::string_view name) {
  // Takes off one dot only, so "edge.example." and "edge.example" compare equal.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return checker::toLowerUnicode(name);
}

// What a hop is compared with to tell whether it is the target, made once
// per target rather than once per hop.
struct TargetIdentity {
  TargetIdentity(const ServerCheck& check, const NetworkFacts& facts) : Host(check.Host) {
    if (const auto address = checker::parseIPAddress(check.Host)) {
      Address = checker::formatIPAddress(*address);
    } else if (!check.Host.empty()) {
      Name = plainName(check.Host);
      if (facts.Listed) {
        const auto found = facts.Listed->find(Name);
        if (found != facts.Listed->end()) Resolved = &found->second;
      }
    }
  }
  const std::string& Host;
  std::optional<std::string> Address;  // the host's address, formatted, when it is one
  std::string Name;                    // the host's plain name, when it is no address
  // What the service resolved the name to, when it is one of its listed hosts.
  const std::vector<checker::IPAddress>* Resolved = nullptr;
};

// plainName(name) == plain, without the lowered copy for the ASCII names
// nearly every hop has: lowering ASCII keeps each byte in its place.
bool plainNameIs(std::string_view name, std::string_view plain) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; }))
    return checker::toLowerUnicode(name) == plain;
  return name.size() == plain.size() &&
         std::equal(name.begin(), name.end(), plain.begin(), [](char c, char lowered) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c) == lowered;
         });
}

// The hop is the target: its address is the target's address or one its
// listed name resolves to, or its reverse name is the target's host name.
bool isTarget(const HopInfo& hop, const TargetIdentity& target) {
  const auto hopAddress = checker::parseIPAddress(hop.IP);
  if (hopAddress && target.Address) return checker::formatIPAddress(*hopAddress) == *target.Address;
  if (hopAddress && target.Resolved &&
      std::find(target.Resolved->begin(), target.Resolved->end(), *hopAddress) !=
          target.Resolved->end())
    return true;
  return !target.Address && !hop.Host.empty() && !target.Host.empty() &&
         plainNameIs(hop.Host, target.Name);
}

// An empty result can mean that there is no owner table, that the text is not an address or that
// the lookup found nothing; callers treat all three as an unknown owner.
std::optional<IPOwner> ownerOf(const std::string& ip, const NetworkFacts& facts) {
  if (!facts.Owners) return std::nullopt;
  const auto address = checker::parseIPAddress(ip);
  if (!address) return std::nullopt;
  return facts.Owners->find(*address);
}

// An unknown owner is not the provider's, and neither is any owner when the list of ASNs is empty.
bool providerOwns(const std::optional<IPOwner>& owner, const NetworkFacts& facts) {
  return owner && std::find(facts.ProviderASNs.begin(), facts.ProviderASNs.end(), owner->ASN) !=
                      facts.ProviderASNs.end();
}

// Places every hop of the route, walking from the player outwards: the
// addresses that own no route (private, link-local, shared) are placed by
// the hops before them.
void placeHops(const ServerCheck& check, const NetworkFacts& facts,
               const std::optional<IPOwner>& playerOwner, TargetVerdict& verdict) {
  bool publicSeen = false;
  bool hostingSeen = false;
  Segment lastPublic = Segment::Transit;
  const TargetIdentity target(check, facts);
  for (const HopInfo& hop : verdict.Route) {
    const std::optional<IPOwner> owner = answered(hop) ? ownerOf(hop.IP, facts) : std::nullopt;
    verdict.HopOwners.push_back(owner);
    Segment where = Segment::Transit;
    const auto address = answered(hop) ? checker::parseIPAddress(hop.IP) : std::nullopt;
    if (!answered(hop)) {
      where = Segment::Silent;
    } else if (isTarget(hop, target)) {
      where = Segment::Target;
    } else if (!address) {
      where = Segment::Transit;  // no address to place it by
    } else if (facts.ProviderBlocks.contains(*address) || providerOwns(owner, facts)) {
      // The operator's own list wins: a provider may number its inner
      // network from a private range.
      where = Segment::Provider;
      hostingSeen = true;
    } else if (isPrivateAddress(*address) || isSharedAddressSpace(*address)) {
      if (hostingSeen) {
        where = Segment::Provider;
      } else if (!publicSeen) {
        where = isSharedAddressSpace(*address) ? Segment::PlayerISP : Segment::Player;
      } else {
        where = lastPublic;  // an operator's inner hop between its public ones
      }
    } else {
      publicSeen = true;
      // The player's ISP by organisation: its backbone often has an AS
      // number of its own under the same name.
      const bool playersOwn = !hostingSeen && owner && playerOwner && owner->ASN != 0 &&
                              sameOrganisation(*owner, *playerOwner);
      where = playersOwn ? Segment::PlayerISP : Segment::Transit;
      lastPublic = where;
    }
    verdict.HopSegments.push_back(where);
  }
}

std::string hopText(const HopInfo& hop) {
  std::string text = "хоп " + std::to_string(hop.TTL) + ", " + hop.IP;
  if (!hop.Host.empty()) text += " (" + hop.Host + ")";
  return text;
}

constexpr const char kHostingName[] = "сеть хостинга";

// The network a hop is named by in the sentences: its owner, except inside
// the provider's own prefixes, which are the hosting's whatever an owner
// table says (a block bought from another network keeps its old owner
// there for a while).
std::string networkName(const HopInfo& hop, const std::optional<IPOwner>& owner,
                        const NetworkFacts& facts) {
  const auto address = checker::parseIPAddress(hop.IP);
  if (address && facts.ProviderBlocks.contains(*address) && !providerOwns(owner, facts))
    return kHostingName;
  return owner ? "сеть " + ownerText(*owner) : std::string();
}

std::string hopEvidence(const HopInfo& hop, const std::string& network) {
  std::string text = hopText(hop);
  if (hop.Ms > 0) text += ", " + formatReplyTime(hop.Ms);
  if (!network.empty()) text += ", " + network;
  return text;
}

// "198.51.100.9 (edge.example, сеть AS64500 Name)". The hosting's own
// network is left to the words on where the hop is, which say it.
std::string addressNamed(const HopInfo& hop, const std::string& network) {
  std::string text = hop.IP;
  std::string aside = hop.Host;
  if (!network.empty() && network != kHostingName) aside += (aside.empty() ? "" : ", ") + network;
  if (!aside.empty()) text += " (" + aside + ")";
  return text;
}

// "хопа 5 — 198.51.100.9 (edge.example, сеть AS64500 Name)"
std::string namedHop(const HopInfo& hop, const std::string& network) {
  return "хопа " + std::to_string(hop.TTL) + " — " + addressNamed(hop, network);
}

// Completes the sentence after namedHop. judgeRoute passes the segment of a hop that answered, so
// the Silent case does not come from there.
std::string whereText(Segment segment) {
  switch (segment) {
    case Segment::Player:
      return "в домашней сети игрока";
    case Segment::PlayerISP:
      return "в сети провайдера игрока";
    case Segment::Provider:
      return "в сети хостинга";
    case Segment::Target:
      return "на самом сервере";
    case Segment::Transit:
    case Segment::Silent:
      return "в транзитной сети";
  }
  return {};
}

// The network each hop of the verdict's route is named by (networkName).
using HopNames = std::vector<std::string>;

// A loop's round needs two or three routers: longer rounds are rare, and a
// route that repeats one address at consecutive hops is one router
// answering for several, not a loop.
constexpr std::size_t kLongestLoop = 3;

// The routers a routing loop circles between: from some answering hop to
// the last one, the addresses repeat with a round of two or three hops,
// each router seen at least twice; a silent hop may stand in for any (a
// router of the loop may limit its answers). Indexes into the route, one
// per router.
std::vector<std::size_t> loopOf(const std::vector<HopInfo>& route) {
  std::vector<std::optional<std::string>> addresses;  // by position; none when silent
  std::size_t end = 0;                                // past the last answering hop
  for (std::size_t i = 0; i < route.size(); ++i) {
    const auto address = answered(route[i]) ? checker::parseIPAddress(route[i].IP) : std::nullopt;
    addresses.push_back(address ? std::optional(checker::formatIPAddress(*address)) : std::nullopt);
    if (address) end = i + 1;
  }
  for (std::size_t start = 0; start < end; ++start) {
    for (std::size_t round = 2; round <= kLongestLoop; ++round) {
      if (start + 2 * round > end) break;
      bool distinct = true;
      for (std::size_t a = start; a < start + round; ++a) {
        distinct &= addresses[a].has_value();
        for (std::size_t b = a + 1; b < start + round && distinct; ++b)
          distinct &= addresses[b] && *addresses[a] != *addresses[b];
      }
      if (!distinct) continue;
      bool repeats = true;
      std::vector<int> seen(round, 1);
      for (std::size_t i = start + round; i < end && repeats; ++i) {
        const std::size_t at = (i - start) % round;
        if (!addresses[i]) continue;
        repeats = *addresses[i] == *addresses[start + at];
        ++seen[at];
      }
      if (repeats && std::all_of(seen.begin(), seen.end(), [](int n) { return n >= 2; })) {
        std::vector<std::size_t> routers;
        for (std::size_t i = start; i < start + round; ++i) routers.push_back(i);
        return routers;
      }
    }
  }
  return {};
}

// A jump in reply times smaller than this is no step of its own.
constexpr std::int64_t kLatencyStepMs = 100;

// Where the reply times jump and stay high up to the target. A hop's own
// time may be high only because its router answers traces late; the time
// that counts for it is the lowest from it to the end (the target's echo
// reply included), so a single slow hop with fast ones after it raises
// nothing. The step must hold at least half the target's time.
std::optional<std::size_t> latencyStep(const std::vector<HopInfo>& route, std::int64_t targetMs) {
  std::vector<std::int64_t> floor(route.size(), targetMs);
  std::int64_t lowest = targetMs;
  for (std::size_t i = route.size(); i-- > 0;) {
    if (answered(route[i])) lowest = std::min(lowest, route[i].Ms);
    floor[i] = lowest;
  }
  std::optional<std::size_t> step;
  std::int64_t before = 0;
  std::int64_t biggest = 0;
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (!answered(route[i])) continue;
    const std::int64_t rise = floor[i] - before;
    if (rise > biggest) {
      biggest = rise;
      step = i;
    }
    before = floor[i];
  }
  if (!step || biggest < kLatencyStepMs || 2 * biggest < targetMs) return std::nullopt;
  return step;
}

bool isIPv6Host(const std::string& host) {
  const auto address = checker::parseIPAddress(host);
  if (!address || !address->V6) return false;
  // ::ffff:a.b.c.d is an IPv4 address.
  for (int i = 0; i < 10; ++i)
    if (address->Bytes[i] != 0) return true;
  return address->Bytes[10] != 0xff || address->Bytes[11] != 0xff;
}

// A listed name the service resolved to IPv6 addresses alone.
bool onlyIPv6Listed(const std::string& host, const NetworkFacts& facts) {
  if (!facts.Listed) return false;
  const auto found = facts.Listed->find(hostNameKey(host));
  if (found == facts.Listed->end() || found->second.empty()) return false;
  return std::all_of(found->second.begin(), found->second.end(), [](const checker::IPAddress& a) {
    return isIPv6Host(checker::formatIPAddress(a));
  });
}

// The checker traced over IPv6 when a hop of the route has an IPv6 address:
// a checker that can probe such a host.
bool tracedOverIPv6(const std::vector<HopInfo>& route) {
  return std::any_of(route.begin(), route.end(),
                     [](const HopInfo& hop) { return answered(hop) && isIPv6Host(hop.IP); });
}

void judgeSlow(const ServerCheck& check, TargetVerdict& verdict, const HopNames& names) {
  const std::string port = std::to_string(check.Port);
  verdict.What = Finding::Slow;
  verdict.SlowHop = latencyStep(verdict.Route, check.ICMP.Ms);
  std::string text = "Сервер доступен: узел отвечает на ICMP, игровой порт " + port +
                     " отвечает по TCP и UDP, но с большой задержкой: эхо-ответ приходит через " +
                     formatReplyTime(check.ICMP.Ms) + ".";
  if (verdict.SlowHop) {
    const std::size_t at = *verdict.SlowHop;
    const HopInfo& hop = verdict.Route[at];
    if (verdict.HopSegments[at] == Segment::Target) {
      verdict.Sentence = text +
                         " Все узлы маршрута до него отвечают быстро: медленно отвечает сам "
                         "сервер, он перегружен или ограничен.";
      return;
    }
    text += " Задержка появляется на хопе " + std::to_string(hop.TTL) + " — " +
            addressNamed(hop, names[at]) + " " + whereText(verdict.HopSegments[at]) +
            " и держится до самого сервера: пакеты задерживаются на этом участке или на "
            "обратном пути к игроку.";
  } else if (verdict.Route.empty()) {
    text += " Маршрут не получен, так что где набирается задержка, по отчёту не определить.";
  } else {
    text +=
        " Задержка набирается постепенно по всему маршруту, отдельного участка, где она "
        "появляется, нет.";
  }
  verdict.Sentence = text;
}

// What the checks alone say when the host answered echo requests. Each
// reason is read for where it puts the failure: a TCP "no answer" comes
// only after the connection was made, so the path carried it and the game
// server, or the hosting's filtering in front of it, kept silent.
void judgeChecks(const ServerCheck& check, TargetVerdict& verdict, const HopNames& names) {
  const std::string port = std::to_string(check.Port);
  const bool tcpOK = check.TCP.OK;
  const bool udpOK = check.UDP.OK;
  const ReasonKind tcp = checker::reasonKind(check.TCP);
  const ReasonKind udp = checker::reasonKind(check.UDP);
  if (tcpOK && udpOK) {
    verdict.Kind = VerdictKind::Reachable;
    if (check.ICMP.Ms >= kSlowReplyMs) {
      judgeSlow(check, verdict, names);
      return;
    }
    verdict.What = Finding::Reachable;
    verdict.Sentence =
        "Сервер доступен: узел отвечает на ICMP, игровой порт " + port + " отвечает по TCP и UDP.";
    return;
  }
  if (!ran(check.TCP) || !ran(check.UDP)) {
    verdict.What = Finding::PortsNotChecked;
    verdict.Kind = VerdictKind::PortsNotChecked;
    verdict.Sentence =
        "Узел отвечает на ICMP, но время, отведённое на цель, кончилось до конца "
        "проверок игрового порта " +
        port + ": о порте по отчёту судить нельзя. Нужна новая проверка.";
    return;
  }
  if (udpOK) {
    verdict.Kind = VerdictKind::TCPBlocked;
    const std::string works = "Сервер работает: узел отвечает на ICMP, а игровой сервер на порту " +
                              port + " ответил по UDP. Не проходит только TCP (" + check.TCP.Err +
                              "): ";
    verdict.What = Finding::TCPBlocked;
    if (tcp == ReasonKind::BadAnswer) {
      verdict.What = Finding::WrongResponder;
      verdict.Sentence = "Сервер работает: по UDP на порту " + port +
                         " отвечает игровой сервер. По TCP на этом порту отвечает что-то другое "
                         "(неверный ответ сервера): TCP-соединения перехватывает другое "
                         "устройство или программа по пути.";
    } else if (tcp == ReasonKind::NoAnswer) {
      verdict.Sentence = works +
                         "соединение устанавливается, но ответа по нему нет. TCP-запросы "
                         "задерживает фильтрация хостинга (защита от DDoS-атак) или сам игровой "
                         "сервер; это сторона хостинга.";
    } else if (tcp == ReasonKind::WriteFailed) {
      verdict.Sentence = works +
                         "соединение рвётся сразу после установки. Его сбрасывает межсетевой "
                         "экран по пути или на узле.";
    } else {
      verdict.Sentence = works + "TCP до порта " + port +
                         " не пропускает фильтр или межсетевой экран по пути или на узле.";
    }
    return;
  }
  if (tcpOK) {
    verdict.Kind = VerdictKind::UDPBlocked;
    if (udp == ReasonKind::BadAnswer) {
      verdict.What = Finding::WrongResponder;
      verdict.Sentence = "Узел отвечает, но по UDP на порту " + port +
                         " отвечает что-то другое, не игровой сервер (неверный ответ сервера).";
    } else if (udp == ReasonKind::NoAnswer) {
      verdict.What = Finding::UDPDropped;
      verdict.Sentence = "Узел и TCP-порт " + port +
                         " отвечают, но UDP до игрового порта не доходит: его отбрасывают по "
                         "пути или на узле.";
    } else {
      verdict.What = Finding::CheckFailed;
      verdict.Sentence = "Узел и TCP-порт " + port + " отвечают, но проверка по UDP не прошла (" +
                         check.UDP.Err + "); по данным отчёта причину не определить.";
    }
    return;
  }
  verdict.Kind = VerdictKind::PortsFailed;
  if (tcp == ReasonKind::BadAnswer || udp == ReasonKind::BadAnswer) {
    verdict.What = Finding::WrongResponder;
    verdict.Sentence = "Узел отвечает, но на порту " + port +
                       " отвечает что-то другое, не игровой сервер (неверный ответ сервера).";
  } else if (tcp == ReasonKind::NoConnection) {
    verdict.What = Finding::PortClosed;
    verdict.Sentence = "Узел отвечает, но на порту " + port +
                       " никто не слушает ни по TCP, ни по UDP: игровой сервер остановлен или "
                       "порт закрыт.";
  } else if (tcp == ReasonKind::NoAnswer) {
    verdict.What = Finding::ResponderSilent;
    verdict.Sentence = "Узел отвечает на ICMP, и TCP-соединение с портом " + port +
                       " устанавливается: путь до сервера открыт. Но игровой сервер не ответил "
                       "ни по TCP, ни по UDP: он завис или перегружен, либо запросы к нему "
                       "фильтруются у хостинга (защита от DDoS-атак). Это сторона хостинга, а "
                       "не игрока.";
  } else {
    verdict.What = Finding::CheckFailed;
    verdict.Sentence = "Узел отвечает на ICMP, но проверка игрового порта " + port +
                       " не прошла; по данным отчёта причину не определить.";
  }
}

// "192.0.2.5 (сеть AS64520 Name) и 192.0.2.6 (...)"
std::string loopRouters(const TargetVerdict& verdict, const HopNames& names) {
  std::string text;
  for (std::size_t i = 0; i < verdict.LoopHops.size(); ++i) {
    if (i > 0) text += i + 1 == verdict.LoopHops.size() ? " и " : ", ";
    const std::size_t at = verdict.LoopHops[i];
    text += addressNamed(verdict.Route[at], names[at]);
  }
  return text;
}

// Who can mend a loop: the owner both routers share, when the table knows it.
std::string loopOwner(const TargetVerdict& verdict, const HopNames& names) {
  const std::string& first = names[verdict.LoopHops.front()];
  for (std::size_t at : verdict.LoopHops)
    if (names[at] != first) return {};
  return first;
}

// What the route says when the host did not answer echo requests.
void judgeRoute(const ServerCheck& check, TargetVerdict& verdict, const HopNames& names,
                const NetworkFacts& facts) {
  const bool v6Address = isIPv6Host(check.Host);
  if ((v6Address || onlyIPv6Listed(check.Host, facts)) && !tracedOverIPv6(verdict.Route)) {
    verdict.What = Finding::NotCheckable;
    verdict.Kind = VerdictKind::NotCheckable;
    const std::string listed =
        v6Address ? "IPv6-адресом " + check.Host
                  : "именем " + check.Host + ", у которого есть только IPv6-адреса";
    verdict.Sentence = "Сервер указан в списке серверов " + listed +
                       ", а программа проверки шлёт эхо-запросы и открывает порты только по "
                       "IPv4: этот сервер она проверить не может, и его проверка не пройдёт ни "
                       "у одного игрока. Это ошибка в списке серверов, а не сбой связи: для "
                       "сервера нужно указать IPv4-адрес" +
                       (v6Address ? "." : " или имя с IPv4-адресом.");
    return;
  }
  if (!ran(check.ICMP)) {
    verdict.What = Finding::NotChecked;
    verdict.Kind = VerdictKind::NotChecked;
    verdict.Sentence =
        "Проверки не выполнялись: время, отведённое на цель, кончилось раньше "
        "первой из них. О доступности сервера отчёт ничего не говорит; нужна "
        "новая проверка.";
    return;
  }
  if (verdict.End == RouteEnd::Target) {
    const HopInfo& end = verdict.Route[*verdict.EndHop];
    verdict.What = Finding::EchoDropped;
    verdict.Kind = VerdictKind::PingLostRouteReached;
    verdict.Sentence =
        "Узел не ответил на эхо-запросы ICMP, но трассировка дошла до него самого (" +
        hopText(end) +
        "): маршрут до сервера есть. Эхо-запросы потерялись или ограничены "
        "на узле, а проверки TCP и UDP из-за этого не выполнялись, так что об "
        "игровом порте отчёт ничего не говорит. Нужна новая проверка.";
    return;
  }
  verdict.Kind = VerdictKind::Unreachable;
  if (verdict.Route.empty()) {
    verdict.What = Finding::NoRoute;
    verdict.Sentence =
        "Узел не отвечает, а маршрут не получен: трассировка не запускалась или ничего не дала. "
        "Где обрывается связь, по отчёту не определить.";
    return;
  }
  if (!verdict.EndHop) {
    verdict.What = Finding::NoRoute;
    verdict.Sentence =
        "Узел не отвечает, и ни один узел маршрута не ответил. Где обрывается связь, по отчёту "
        "не определить.";
    return;
  }
  const HopInfo& end = verdict.Route[*verdict.EndHop];
  const std::string& network = names[*verdict.EndHop];
  verdict.LoopHops = loopOf(verdict.Route);
  if (!verdict.LoopHops.empty()) {
    verdict.What = Finding::RoutingLoop;
    verdict.Kind = VerdictKind::RoutingLoop;
    const std::size_t first = verdict.LoopHops.front();
    const std::string owner = loopOwner(verdict, names);
    verdict.Sentence =
        "Узел не отвечает: маршрут зациклился. Начиная с хопа " +
        std::to_string(verdict.Route[first].TTL) + " пакеты ходят по кругу между " +
        loopRouters(verdict, names) + " " + whereText(verdict.HopSegments[first]) +
        ", пока не кончатся хопы трассировки. Это петля маршрутизации — обрыв связи, и со стороны "
        "игрока его не обойти: исправить петлю может только владелец этих маршрутизаторов" +
        (owner.empty() ? std::string() : " (" + owner + ")") + ".";
    return;
  }
  if (verdict.End == RouteEnd::HopLimit) {
    verdict.What = Finding::HopLimit;
    verdict.Sentence =
        "Узел не отвечает. Трассировка прошла все " + std::to_string(kTraceHopLimit) +
        " хопов и не дошла до узла; последний ответ пришёл от " + namedHop(end, network) + " " +
        whereText(verdict.EndSegment) + ". Маршрут длиннее " + std::to_string(kTraceHopLimit) +
        " хопов, и это не обрыв: где теряются пакеты, по отчёту не определить.";
    return;
  }
  verdict.What = Finding::RouteEnds;
  verdict.Sentence = "Узел не отвечает. Последний ответ на трассировке пришёл от " +
                     namedHop(end, network) + " " + whereText(verdict.EndSegment) +
                     "; дальше узлы не отвечают. Связь теряется после хопа " +
                     std::to_string(end.TTL) + " или на обратном пути к игроку.";
}

// Needs EndHop and EndSegment. Target is tested before the hop limit, so a server that answers on
// the very last hop counts as reached. With five hops and the last answer at index 2, 3 differs
// from 5 and the result is Hop.
RouteEnd routeEndOf(const TargetVerdict& verdict) {
  if (!verdict.EndHop) return RouteEnd::Silent;
  if (verdict.EndSegment == Segment::Target) return RouteEnd::Target;
  // The last hop of a full-length trace answered: the route is longer than
  // the trace, it did not break there.
  if (*verdict.EndHop + 1 == verdict.Route.size() &&
      verdict.Route[*verdict.EndHop].TTL >= kTraceHopLimit)
    return RouteEnd::HopLimit;
  return RouteEnd::Hop;
}

}  // namespace

std::string hostNameKey(std::string_view name) {
  return plainName(name);
}

std::string segmentName(Segment segment) {
  switch (segment) {
    case Segment::Silent:
      return "не ответил";
    case Segment::Player:
      return "сеть игрока";
    case Segment::PlayerISP:
      return "провайдер игрока";
    case Segment::Provider:
      return "сеть хостинга";
    case Segment::Transit:
      return "транзит";
    case Segment::Target:
      return "сервер";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new segment is not handled.
  return {};
}

// Coarser than segmentName: the target shares the key of the hosting network, and a silent hop has
// an empty one.
std::string segmentKey(Segment segment) {
  switch (segment) {
    case Segment::Silent:
      return {};
    case Segment::Player:
      return "player";
    case Segment::PlayerISP:
      return "player_isp";
    case Segment::Provider:
    case Segment::Target:
      return "hosting";
    case Segment::Transit:
      return "transit";
  }
  return {};
}

bool failingKind(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::TCPBlocked:
    case VerdictKind::UDPBlocked:
    case VerdictKind::PortsFailed:
    case VerdictKind::PingLostRouteReached:
    case VerdictKind::Unreachable:
    case VerdictKind::RoutingLoop:
      return true;
    case VerdictKind::Reachable:
    case VerdictKind::PortsNotChecked:
    case VerdictKind::NotChecked:
    case VerdictKind::NotCheckable:
      return false;
  }
  return false;
}

std::string kindKey(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::Reachable:
      return "reachable";
    case VerdictKind::TCPBlocked:
      return "tcp_blocked";
    case VerdictKind::UDPBlocked:
      return "udp_blocked";
    case VerdictKind::PortsFailed:
      return "ports_failed";
    case VerdictKind::PortsNotChecked:
      return "ports_not_checked";
    case VerdictKind::PingLostRouteReached:
      return "ping_lost_route_reached";
    case VerdictKind::Unreachable:
      return "unreachable";
    case VerdictKind::NotChecked:
      return "not_checked";
    case VerdictKind::RoutingLoop:
      return "routing_loop";
    case VerdictKind::NotCheckable:
      return "not_checkable";
  }
  return {};
}

std::string routeEndKey(RouteEnd end) {
  switch (end) {
    case RouteEnd::Target:
      return "target";
    case RouteEnd::Hop:
      return "hop";
    case RouteEnd::HopLimit:
      return "hop_limit";
    case RouteEnd::Silent:
      return "silent";
  }
  return {};
}

TargetVerdict diagnoseTarget(const ServerCheck& check, const NetworkFacts& facts,
                             const std::optional<IPOwner>& playerOwner) {
  TargetVerdict verdict;
  verdict.Checks = {outcomeText("ICMP", check.ICMP), outcomeText("TCP", check.TCP),
                    outcomeText("UDP", check.UDP)};
  // The checker traces once and stores the same hops under each failed
  // check, so the ICMP trace is the route.
  verdict.Route = check.ICMPTrace;
  placeHops(check, facts, playerOwner, verdict);
  for (std::size_t i = 0; i < verdict.Route.size(); ++i) {
    // The last hop that answered: a silent hop with answering hops after it
    // only hides its replies, the route goes on past it.
    if (answered(verdict.Route[i])) verdict.EndHop = i;
  }
  HopNames names;
  names.reserve(verdict.Route.size());
  for (std::size_t i = 0; i < verdict.Route.size(); ++i)
    names.push_back(networkName(verdict.Route[i], verdict.HopOwners[i], facts));
  if (verdict.EndHop) {
    verdict.EndSegment = verdict.HopSegments[*verdict.EndHop];
    verdict.HopEvidence = hopEvidence(verdict.Route[*verdict.EndHop], names[*verdict.EndHop]);
  }
  verdict.End = routeEndOf(verdict);
  if (check.ICMP.OK) {
    judgeChecks(check, verdict, names);
  } else {
    judgeRoute(check, verdict, names, facts);
  }
  if (check.Quality)
    verdict.Quality = judgeQuality(
        *check.Quality, {&verdict.Route, &verdict.HopSegments, &verdict.HopOwners, &names});
  return verdict;
}

ReportDiagnosis diagnoseReport(const checker::Report& report, const NetworkFacts& facts) {
  ReportDiagnosis diagnosis;
  // Lets a reader of the diagnosis tell an owner that was not found from a missing owner table.
  diagnosis.OwnersKnown = facts.Owners != nullptr;
  diagnosis.PlayerOwner = ownerOf(report.PlayerIP, facts);
  // Starts false for a report without servers, so an empty list does not produce the summary.
  bool allOnPlayerSide = !report.Servers.empty();
  for (const ServerCheck& check : report.Servers) {
    diagnosis.Targets.push_back(diagnoseTarget(check, facts, diagnosis.PlayerOwner));
    // Refers into Targets and holds until the next push_back, so it is used within this pass only.
    const TargetVerdict& verdict = diagnosis.Targets.back();
    const bool playerSide =
        verdict.EndSegment == Segment::Player || verdict.EndSegment == Segment::PlayerISP;
    // One exception is enough: if two routes end in the player's provider and a third server is
    // reachable, there is no summary. A route that hit the hop limit also rules it out.
    if (verdict.What != Finding::RouteEnds || !playerSide) allOnPlayerSide = false;
  }
  if (allOnPlayerSide) {
    diagnosis.Summary =
        "Интернет у игрока работает — этот отчёт до нас дошёл, — но маршруты ко всем серверам "
        "хостинга обрываются в сети игрока или его провайдера. Вероятная причина — сеть "
        "игрока блокирует путь к хостингу: настройки роутера, защитное ПО (антивирус, "
        "межсетевой экран, VPN) или фильтр у провайдера игрока.";
  }
  return diagnosis;
}

// Works from the provider's blocks without a player owner, so no public hop counts as the player's
// provider by its ASN; shared addresses before the first public hop still do.
TargetVerdict diagnoseTarget(const ServerCheck& check, const AddressBlocks& provider) {
  NetworkFacts facts;
  facts.ProviderBlocks = provider;
  return diagnoseTarget(check, facts, std::nullopt);
}

// Sets only the blocks and leaves the other facts at their defaults.
ReportDiagnosis diagnoseReport(const checker::Report& report, const AddressBlocks& provider) {
  NetworkFacts facts;
  facts.ProviderBlocks = provider;
  return diagnoseReport(report, facts);
}

}  // namespace reportsvc
