#include "diagnosis/diagnosis.h"

#include "diagnosis/reply_time.h"
#include "ip_address.h"
#include "reasons.h"
#include "text.h"

namespace reportsvc {
namespace {

using checker::HopInfo;
using checker::ProtoResult;
using checker::ServerCheck;

std::string outcomeText(const char* check, const ProtoResult& result) {
  std::string text = std::string(check) + ": ";
  if (result.OK) return text + "OK, " + formatReplyTime(result.Ms);
  return text + (result.Err.empty() ? std::string("не выполнена") : result.Err);
}

bool answered(const HopInfo& hop) {
  return !hop.Lost && !hop.IP.empty();
}

// Reverse names compare without case and without a trailing dot.
std::string plainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return checker::toLowerUnicode(name);
}

// The hop is the target: its address is the target's address, or its
// reverse name is the target's host name.
bool isTarget(const HopInfo& hop, const ServerCheck& check) {
  const auto hopAddress = checker::parseIPAddress(hop.IP);
  const auto targetAddress = checker::parseIPAddress(check.Host);
  if (hopAddress && targetAddress)
    return checker::formatIPAddress(*hopAddress) == checker::formatIPAddress(*targetAddress);
  return !targetAddress && !hop.Host.empty() && !check.Host.empty() &&
         plainName(hop.Host) == plainName(check.Host);
}

Segment segmentOf(const HopInfo& hop, const ServerCheck& check, const AddressBlocks& provider) {
  if (!answered(hop)) return Segment::Silent;
  if (isTarget(hop, check)) return Segment::Target;
  const auto address = checker::parseIPAddress(hop.IP);
  if (!address) return Segment::Transit;
  // The operator's own list wins: a provider may number its inner network
  // from a private range.
  if (provider.contains(*address)) return Segment::Provider;
  if (isPlayerSideAddress(*address)) return Segment::Player;
  return Segment::Transit;
}

std::string hopText(const HopInfo& hop) {
  std::string text = "хоп " + std::to_string(hop.TTL) + ", " + hop.IP;
  if (!hop.Host.empty()) text += " (" + hop.Host + ")";
  return text;
}

std::string hopEvidence(const HopInfo& hop) {
  std::string text = hopText(hop);
  if (hop.Ms > 0) text += ", " + formatReplyTime(hop.Ms);
  return text;
}

// What the checks alone say when the host answered echo requests.
void judgeChecks(const ServerCheck& check, TargetVerdict& verdict) {
  const std::string port = std::to_string(check.Port);
  using checker::ReasonKind;
  const bool tcpOK = check.TCP.OK;
  const bool udpOK = check.UDP.OK;
  const ReasonKind tcp = checker::reasonKind(check.TCP);
  const ReasonKind udp = checker::reasonKind(check.UDP);
  if (tcpOK && udpOK) {
    verdict.What = Finding::Reachable;
    verdict.Sentence =
        "Сервер доступен: узел отвечает на ICMP, игровой порт " + port + " отвечает по TCP и UDP.";
  } else if (tcp == ReasonKind::BadAnswer || udp == ReasonKind::BadAnswer) {
    verdict.What = Finding::WrongResponder;
    verdict.Sentence = "Узел отвечает, но на порту " + port +
                       " отвечает что-то другое, не игровой сервер (неверный ответ сервера).";
  } else if (tcp == ReasonKind::NoConnection) {
    verdict.What = Finding::PortClosed;
    verdict.Sentence = "Узел отвечает, но на порту " + port +
                       " никто не слушает: игровой сервер остановлен или порт закрыт.";
  } else if (tcpOK && udp == ReasonKind::NoAnswer) {
    verdict.What = Finding::UDPDropped;
    verdict.Sentence = "Узел и TCP-порт " + port +
                       " отвечают, но UDP до игрового порта не доходит: его отбрасывают по пути.";
  } else if (tcp == ReasonKind::NoAnswer && udp == ReasonKind::NoAnswer) {
    verdict.What = Finding::PortsFiltered;
    verdict.Sentence = "Узел отвечает на ICMP, но игровой порт " + port +
                       " не отвечает ни по TCP, ни по UDP: порты фильтруются по пути или на "
                       "самом узле.";
  } else {
    verdict.What = Finding::CheckFailed;
    verdict.Sentence = "Узел отвечает на ICMP, но проверка игрового порта " + port +
                       " не прошла; по данным отчёта причину не определить.";
  }
}

// What the route says when the host did not answer echo requests.
void judgeRoute(TargetVerdict& verdict) {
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
  switch (verdict.EndSegment) {
    case Segment::Target:
      verdict.What = Finding::EchoDropped;
      verdict.Sentence = "Маршрут доходит до самого узла (" + hopText(end) +
                         "): узел отвечает на трассировку, но отбрасывает эхо-запросы ICMP, "
                         "поэтому проверки TCP и UDP не выполнялись.";
      return;
    case Segment::Player:
      verdict.What = Finding::RouteEnds;
      verdict.Sentence =
          "Узел не отвечает. Маршрут обрывается в сети игрока (домашняя сеть или "
          "сеть доступа его провайдера): последний ответивший узел — " +
          hopText(end) + ".";
      return;
    case Segment::Provider:
      verdict.What = Finding::RouteEnds;
      verdict.Sentence =
          "Узел не отвечает. Маршрут обрывается в сети хостинга: последний "
          "ответивший узел — " +
          hopText(end) + ".";
      return;
    case Segment::Transit:
    case Segment::Silent:
      verdict.What = Finding::RouteEnds;
      verdict.Sentence = "Узел не отвечает. Маршрут обрывается в транзитной сети после хопа " +
                         std::to_string(end.TTL) + " — " + end.IP +
                         (end.Host.empty() ? std::string() : " (" + end.Host + ")") +
                         ": дальше узлы не отвечают.";
      return;
  }
}

}  // namespace

std::string segmentName(Segment segment) {
  switch (segment) {
    case Segment::Silent:
      return "не ответил";
    case Segment::Player:
      return "сеть игрока";
    case Segment::Provider:
      return "сеть хостинга";
    case Segment::Transit:
      return "транзит";
    case Segment::Target:
      return "сервер";
  }
  return {};
}

TargetVerdict diagnoseTarget(const ServerCheck& check, const AddressBlocks& provider) {
  TargetVerdict verdict;
  verdict.Checks = {outcomeText("ICMP", check.ICMP), outcomeText("TCP", check.TCP),
                    outcomeText("UDP", check.UDP)};
  // The checker traces once and stores the same hops under each failed
  // check, so the ICMP trace is the route.
  verdict.Route = check.ICMPTrace;
  for (std::size_t i = 0; i < verdict.Route.size(); ++i) {
    verdict.HopSegments.push_back(segmentOf(verdict.Route[i], check, provider));
    // The last hop that answered: a silent hop with answering hops after it
    // only hides its replies, the route goes on past it.
    if (answered(verdict.Route[i])) verdict.EndHop = i;
  }
  if (verdict.EndHop) {
    verdict.EndSegment = verdict.HopSegments[*verdict.EndHop];
    verdict.HopEvidence = hopEvidence(verdict.Route[*verdict.EndHop]);
  }
  if (check.ICMP.OK) {
    judgeChecks(check, verdict);
  } else {
    judgeRoute(verdict);
  }
  return verdict;
}

ReportDiagnosis diagnoseReport(const checker::Report& report, const AddressBlocks& provider) {
  ReportDiagnosis diagnosis;
  bool allOnPlayerSide = !report.Servers.empty();
  for (const ServerCheck& check : report.Servers) {
    diagnosis.Targets.push_back(diagnoseTarget(check, provider));
    const TargetVerdict& verdict = diagnosis.Targets.back();
    if (verdict.What != Finding::RouteEnds || verdict.EndSegment != Segment::Player)
      allOnPlayerSide = false;
  }
  if (allOnPlayerSide) {
    diagnosis.Summary =
        "Все цели недоступны, и все маршруты обрываются в сети игрока. Вероятная причина — "
        "собственное подключение игрока: домашний роутер, Wi-Fi или его провайдер.";
  }
  return diagnosis;
}

}  // namespace reportsvc
