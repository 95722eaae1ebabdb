/*
 * Judges one measured packet stream to a game server and words the result in Russian. judgeQuality
 * sorts the hops, finds where loss begins and lasts to the end of the path, then tries the kinds
 * in a fixed order: not measured, loss, too short to tell, delay, good. The stream alone decides
 * whether there is loss; the hops add where it starts and which routers merely limit their ICMP
 * answers. The string keys and lagKind let other code recognise a stored kind without the enum.
 */
#include "diagnosis/quality_verdict.h"

#include <algorithm>
#include <cstdio>

#include "diagnosis/diagnosis.h"
#include "diagnosis/incidents.h"

namespace reportsvc {
namespace {

using checker::QualityHop;
using checker::QualityReport;
using checker::QualityStream;

// Compares the lower end of the Wilson interval, not the raw share, so a high share from a handful
// of packets may fall short. judgeQuality reports such a stream as TooFew.
bool called(std::int64_t lost, std::int64_t sent) {
  return wilsonLowerBound(lost, sent) >= kQualityLossShare;
}

// A hop that was sent nothing is not lossy, so it ends a run of lossy hops in persistentLossFrom.
bool lossy(const QualityHop& hop) {
  return hop.Sent > 0 && hop.Answered < hop.Sent;
}

// persistentLossFrom and rateLimited read neighbours in the list as neighbours on the path, so the
// order by TTL is required. Hops with equal TTL keep the order they came in.
std::vector<QualityHop> byTTL(const std::vector<QualityHop>& hops) {
  std::vector<QualityHop> sorted = hops;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const QualityHop& a, const QualityHop& b) { return a.TTL < b.TTL; });
  return sorted;
}

// The lossy hops that a hop losing nothing follows: their routers drop
// their own answers, not the traffic through them.
std::vector<std::int64_t> rateLimited(const std::vector<QualityHop>& hops,
                                      std::optional<std::size_t> from) {
  std::vector<std::int64_t> ttls;
  // from is the start of the unbroken loss at the end of the path, so the hop just before it is
  // clean. Without it the last hop is clean and the whole list can be scanned. With loss at hops
  // 2, 5, 6 and 7 of 7, from points at hop 5 and only 2 is returned.
  const std::size_t end = from ? *from : hops.size();
  for (std::size_t i = 0; i < end; ++i)
    if (lossy(hops[i])) ttls.push_back(hops[i].TTL);
  return ttls;
}

QualityLossFrom lossFromHop(const QualityHop& hop, const QualityRoute& route) {
  QualityLossFrom from;
  from.TTL = hop.TTL;
  from.IP = hop.IP;
  // Without a traced route the TTL and address are all that is known; fromText copes with the
  // empty rest.
  if (!route.Route) return from;
  for (std::size_t i = 0; i < route.Route->size(); ++i) {
    const checker::HopInfo& traced = (*route.Route)[i];
    // TTL and address must both match, because the trace is a separate measurement and may have
    // seen another router at this distance.
    if (traced.TTL != hop.TTL || traced.IP != hop.IP || traced.Lost) continue;
    from.Host = traced.Host;
    // Owners, Segments and Names run parallel to Route by index. Each may be absent or shorter,
    // hence a bound check for each.
    if (route.Owners && i < route.Owners->size()) from.Owner = (*route.Owners)[i];
    if (route.Segments && i < route.Segments->size()) from.Where = (*route.Segments)[i];
    if (route.Names && i < route.Names->size()) from.Network = (*route.Names)[i];
    break;
  }
  return from;
}

std::string whereText(Segment segment) {
  switch (segment) {
    case Segment::Player:
      return " в домашней сети игрока";
    case Segment::PlayerISP:
      return " в сети провайдера игрока";
    case Segment::Provider:
      return " в сети хостинга";
    case Segment::Target:
      return " на самом сервере";
    case Segment::Transit:
      return " в транзитной сети";
    case Segment::Silent:
      break;
  }
  return {};
}

// "с хопа 3 — 198.51.100.1 (isp.example, сеть AS64510 Name) в сети провайдера игрока"
std::string fromText(const QualityLossFrom& from) {
  std::string text = "с хопа " + std::to_string(from.TTL) + " — " + from.IP;
  std::string aside = from.Host;
  // The comma is added only after a host name, so the brackets never open with one. With neither
  // host nor network there are no brackets at all.
  if (!from.Network.empty() && from.Network != kHostingNetwork)
    aside += (aside.empty() ? "" : ", ") + from.Network;
  if (!aside.empty()) text += " (" + aside + ")";
  if (from.Where) text += whereText(*from.Where);
  return text;
}

std::string ttlList(const std::vector<std::int64_t>& ttls) {
  std::string text;
  for (std::size_t i = 0; i < ttls.size(); ++i) {
    // Joins as "3", "3 и 5" or "3, 5 и 7": the last item gets the conjunction instead of a comma.
    if (i > 0) text += i + 1 == ttls.size() ? " и " : ", ";
    text += std::to_string(ttls[i]);
  }
  return text;
}

std::string rateLimitNote(const std::vector<std::int64_t>& ttls) {
  if (ttls.empty()) return {};
  return ttls.size() == 1
             ? " Хоп " + ttlList(ttls) +
                   " отвечает не на все запросы, но узлы за ним отвечают без потерь: этот "
                   "маршрутизатор лишь ограничивает свои ответы на ICMP, это не неисправность."
             : " Хопы " + ttlList(ttls) +
                   " отвечают не на все запросы, но узлы за ними отвечают без потерь: эти "
                   "маршрутизаторы лишь ограничивают свои ответы на ICMP, это не неисправность.";
}

// Any of the figures may be missing. The result is empty when none was measured, which the good
// verdict tests before adding a comma.
std::string delayFigures(const QualityStream& stream) {
  std::string text;
  if (stream.RTT)
    text += "время ответа — медиана " + microsecondsText(stream.RTT->P50) +
            ", 95% ответов быстрее " + microsecondsText(stream.RTT->P95);
  if (stream.JitterUpUs || stream.JitterDownUs) {
    text += text.empty() ? "джиттер" : ", джиттер";
    if (stream.JitterUpUs) text += " к серверу " + microsecondsText(*stream.JitterUpUs);
    if (stream.JitterUpUs && stream.JitterDownUs) text += ",";
    if (stream.JitterDownUs) text += " от сервера " + microsecondsText(*stream.JitterDownUs);
  }
  return text;
}

// Reads verdict.Kind and verdict.LossFrom, so judgeQuality sets both before the call.
void judgeLoss(const QualityStream& s, QualityVerdict& verdict) {
  const std::string of = " из " + std::to_string(s.Sent);
  const std::string up = std::to_string(s.LostUp) + of + " (" + percentText(s.LostUp, s.Sent) + ")";
  const std::string down =
      std::to_string(s.LostDown) + of + " (" + percentText(s.LostDown, s.Sent) + ")";
  switch (verdict.Kind) {
    case QualityKind::LossUp:
      verdict.Sentence = "Пакеты теряются по пути к серверу: до него не дошло пакетов — " + up;
      break;
    case QualityKind::LossDown:
      verdict.Sentence =
          "Пакеты теряются на обратном пути к игроку: сервер их получил, но не вернулось ответов "
          "— " +
          down;
      break;
    default: {
      const std::int64_t lost = s.LostUp + s.LostDown + s.LostUnknown;
      verdict.Sentence = "Пакеты теряются: потеряно пакетов — " + std::to_string(lost) + of + " (" +
                         percentText(lost, s.Sent) + ")";
      // With half or more of the losses undirected, figures per direction would mislead. 5 unknown
      // of 10 lost says the direction is not known; 4 unknown of 10 still lists both directions.
      if (s.LostUnknown * 2 >= lost) {
        verdict.Sentence += ", в какую сторону — сервер сообщить не смог";
      } else {
        verdict.Sentence += ": к серверу не дошло " + std::to_string(s.LostUp) + ", обратно — " +
                            std::to_string(s.LostDown);
      }
    }
  }
  verdict.Sentence += ". В игре это рывки и «телепорты».";
  if (verdict.LossFrom) {
    verdict.Sentence += " Потери начинаются " + fromText(*verdict.LossFrom) +
                        " и держатся до самого сервера: с этого участка их и надо искать.";
  }
}

}  // namespace

// "2,9%": one decimal, as Russian writes it.
std::string percentText(std::int64_t part, std::int64_t whole) {
  // Guards the division below when nothing was sent.
  if (whole <= 0) return "0%";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  std::string text = buffer;
  std::replace(text.begin(), text.end(), '.', ',');
  // Drops a zero decimal: 5 of 100 is printed as "5,0" and becomes "5%", while 29 of 1000 stays
  // "2,9%".
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ",0") == 0) text.resize(text.size() - 2);
  return text + "%";
}

// "12 мс", "0,8 мс" from microseconds.
std::string microsecondsText(std::int64_t us) {
  // From 10 ms up the fraction is cut off, not rounded: 12900 gives "12 мс". Below that one
  // decimal is kept, and negative values follow the same limits.
  if (us >= 10'000 || us <= -10'000) return std::to_string(us / 1000) + " мс";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(us) / 1000.0);
  std::string text = buffer;
  std::replace(text.begin(), text.end(), '.', ',');
  return text + " мс";
}

// Stored rows are compared with these keys in the peer comparison, so renaming one would stop
// older rows from matching.
std::string qualityKindKey(QualityKind kind) {
  switch (kind) {
    case QualityKind::Good:
      return "good";
    case QualityKind::LossUp:
      return "loss_up";
    case QualityKind::LossDown:
      return "loss_down";
    case QualityKind::LossBoth:
      return "loss_both";
    case QualityKind::Delay:
      return "delay";
    case QualityKind::ICMPLimitOnly:
      return "icmp_limit_only";
    case QualityKind::TooFew:
      return "too_few";
    case QualityKind::NotMeasured:
      return "not_measured";
  }
  return {};
}

bool lagKind(QualityKind kind) {
  return std::find(std::begin(kLagKinds), std::end(kLagKinds), kind) != std::end(kLagKinds);
}

// Goes through the same kLagKinds as the enum overload, so the two cannot disagree. An empty or
// unknown key is not lag.
bool lagKind(const std::string& key) {
  for (QualityKind kind : kLagKinds)
    if (qualityKindKey(kind) == key) return true;
  return false;
}

// Needs hops in path order. Loss counts as persistent only if the last hop has it; the walk back
// then stops at the first clean hop. With loss at indexes 1, 4 and 5 of six hops the result is 4,
// and with loss at all of them 0.
std::optional<std::size_t> persistentLossFrom(const std::vector<QualityHop>& hops) {
  if (hops.empty() || !lossy(hops.back())) return std::nullopt;
  std::size_t first = hops.size() - 1;
  while (first > 0 && lossy(hops[first - 1])) --first;
  return first;
}

QualityVerdict judgeQuality(const QualityReport& quality, const QualityRoute& route) {
  QualityVerdict verdict;
  // Past this point Sent is positive, which the shares and the Wilson bound below rely on.
  if (!quality.Stream || quality.Stream->Sent <= 0) {
    verdict.Kind = QualityKind::NotMeasured;
    verdict.Sentence =
        quality.Error.empty()
            ? "Качество связи не измерено: время, отведённое на цель, кончилось раньше замера."
            : "Качество связи не измерено: замер на сервере не состоялся (" + quality.Error +
                  "). О потерях и задержке отчёт ничего не говорит.";
    return verdict;
  }
  const QualityStream& s = *quality.Stream;
  const std::vector<QualityHop> hops = byTTL(quality.Hops);
  const std::int64_t lost = s.LostUp + s.LostDown + s.LostUnknown;
  const bool up = called(s.LostUp, s.Sent);
  const bool down = called(s.LostDown, s.Sent);
  // The total is tested on its own: losses split between directions, or of unknown direction, can
  // add up to a loss that neither direction shows alone. Such a stream becomes LossBoth.
  const bool any = called(lost, s.Sent);
  const std::optional<std::size_t> from = persistentLossFrom(hops);
  verdict.RateLimitedTTLs = rateLimited(hops, from);
  const std::string note = rateLimitNote(verdict.RateLimitedTTLs);
  if (any) {
    verdict.Kind = up && !down   ? QualityKind::LossUp
                   : down && !up ? QualityKind::LossDown
                                 : QualityKind::LossBoth;
    // The start of the loss is reported only once the stream itself shows loss; lossy hops alone
    // do not set it.
    if (from) verdict.LossFrom = lossFromHop(hops[*from], route);
    judgeLoss(s, verdict);
    verdict.Sentence += note;
    return verdict;
  }
  const std::string lostText =
      "потеряно пакетов — " + std::to_string(lost) + " из " + std::to_string(s.Sent);
  // Comes after the loss branch, so a short stream with clear loss is still called loss. What
  // remains is either too few probes to claim a clean link, or a raw share at the threshold that
  // the Wilson bound does not confirm.
  if (s.Sent < kQualityMinProbes ||
      static_cast<double>(lost) >= kQualityLossShare * static_cast<double>(s.Sent)) {
    verdict.Kind = QualityKind::TooFew;
    verdict.Sentence = "Замер слишком короткий, чтобы судить о потерях: " + lostText +
                       (lost > 0 ? ", а при таком числе пакетов это может быть и случайностью."
                                 : ", но по такому числу пакетов нельзя сказать, что потерь нет.") +
                       " Нужна более долгая проверка." + note;
    return verdict;
  }
  // Jitter in one direction is enough. A missing measurement never counts as bad, so a stream
  // without RTT and jitter can still end as good.
  const bool jittery = (s.JitterUpUs && *s.JitterUpUs >= kQualityJitterUs) ||
                       (s.JitterDownUs && *s.JitterDownUs >= kQualityJitterUs);
  const bool slow = s.RTT && s.RTT->P50 >= kQualityDelayUs;
  const std::string figures = delayFigures(s);
  if (jittery || slow) {
    verdict.Kind = QualityKind::Delay;
    verdict.Sentence = std::string("Заметных потерь нет (") + lostText + "), но задержка " +
                       (slow && jittery ? "высокая и неровная"
                        : slow          ? "высокая"
                                        : "неровная") +
                       ": " + figures + ". В игре это задержка реакции и рывки." + note;
    return verdict;
  }
  // Both kinds mean an even link and share one sentence; ICMPLimitOnly records that some hops
  // skipped answers, which the note then explains.
  verdict.Kind = verdict.RateLimitedTTLs.empty() ? QualityKind::Good : QualityKind::ICMPLimitOnly;
  verdict.Sentence = "Связь с сервером ровная: " + lostText +
                     (figures.empty() ? std::string() : ", " + figures) + "." + note;
  return verdict;
}

}  // namespace reportsvc
