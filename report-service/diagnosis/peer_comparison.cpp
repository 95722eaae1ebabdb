/*
 * Turns stored target summaries into counts of players who fail or lag, and rewrites or extends
 * the Russian verdict sentences with what those counts show. addPeerComparisons and
 * addQualityPeers walk the verdicts beside the report's servers by index; tallyPeers keeps one
 * latest row per player and splits the players into the player's own network and the rest. Failure
 * counts then pass through peerFinding inside weighPeers, lag counts through the matching rules in
 * qualityPeersSentence. Both change the diagnosis in place and build on sentences already there,
 * so they belong after the verdicts are made and run once per diagnosis.
 */
#include "diagnosis/peer_comparison.h"

#include <map>
#include <tuple>

#include "diagnosis/address_prefix.h"
#include "diagnosis/network_of.h"
#include "diagnosis/quality_verdict.h"

namespace reportsvc {
namespace {

// A check that did not run never counts as a failure, and one failed check is enough: a row with
// ICMP and TCP fine but UDP failed is failing.
bool failing(const TargetSummary& row) {
  return (row.ICMPRan && !row.ICMPOK) || (row.TCPRan && !row.TCPOK) || (row.UDPRan && !row.UDPOK);
}

// "игрока" after a number ending in 1 (but not 11), "игроков" otherwise:
// the genitive that follows "из N".
std::string ofPlayers(std::int64_t n, const char* one, const char* many) {
  // The second test looks at the last two digits, so 1, 21 and 101 take the singular form while 11
  // and 111 do not.
  const bool singular = n % 10 == 1 && n % 100 != 11;
  return std::to_string(n) + " " + (singular ? one : many);
}

// "за последний час"; at: "за" or "За".
std::string windowText(std::int64_t windowMs, const char* at = "за") {
  // Whole minutes, seconds dropped. 60 minutes has its own wording, 120 reads as "2 ч", and 90 is
  // no multiple of 60 and stays "90 мин".
  const std::int64_t minutes = windowMs / 60000;
  const std::string text = at;
  if (minutes == 60) return text + " последний час";
  if (minutes % 60 == 0) return text + " последние " + std::to_string(minutes / 60) + " ч";
  return text + " последние " + std::to_string(minutes) + " мин";
}

std::string playersOf(std::int64_t n) {
  return ofPlayers(n, "игрока", "игроков");
}

// The checks' facts without a guess at their cause, for a verdict whose
// cause the players' view settles; a route's verdict states only facts
// already.
std::string checkFacts(const TargetVerdict& verdict, const checker::ServerCheck& check) {
  // The three port kinds get their text built anew from the check, because their original
  // sentences may guess at a cause. Any other kind hands back verdict.Sentence, so weighPeers has
  // to call this before it overwrites that sentence.
  const std::string port = std::to_string(check.Port);
  switch (verdict.Kind) {
    case VerdictKind::UDPBlocked:
      // A dropped UDP probe is described in words; any other UDP finding quotes the error of the
      // check.
      if (verdict.What == Finding::UDPDropped)
        return "Узел и TCP-порт " + port + " отвечают, но UDP до игрового порта не доходит.";
      return "Узел и TCP-порт " + port + " отвечают, но проверка по UDP не прошла (" +
             check.UDP.Err + ").";
    case VerdictKind::TCPBlocked:
      return "Узел отвечает на ICMP, а игровой сервер на порту " + port +
             " ответил по UDP; не проходит только TCP (" + check.TCP.Err + ").";
    case VerdictKind::PortsFailed:
      return "Узел отвечает на ICMP, но игровой порт " + port + " не отвечает: TCP — " +
             check.TCP.Err + ", UDP — " + check.UDP.Err + ".";
    default:
      return verdict.Sentence;
  }
}

// What fails, as the subject of "... отбрасывает".
std::string failingTraffic(VerdictKind kind) {
  // weighPeers asks for this only when checksAnswer holds, so the default branch there stands for
  // PortsFailed, where both protocols fail.
  switch (kind) {
    case VerdictKind::UDPBlocked:
      return "UDP";
    case VerdictKind::TCPBlocked:
      return "TCP";
    default:
      return "запросы к игровому порту";
  }
}

// The kinds for which the checks themselves tell which traffic is stopped. weighPeers then names
// that traffic as what gets dropped; for other failing kinds it speaks of a lost connection
// instead.
bool checksAnswer(VerdictKind kind) {
  return kind == VerdictKind::UDPBlocked || kind == VerdictKind::TCPBlocked ||
         kind == VerdictKind::PortsFailed;
}

// Fewer players than this settle nothing.
constexpr std::int64_t kFewPlayers = 3;

// Weighs the counts with integer arithmetic, so no rounding shifts a threshold. The three findings
// exclude one another: the first needs exactly one failure, the second three quarters failing
// elsewhere, the third at most a tenth elsewhere. Anything between them, or too few players, gives
// None, and the verdict keeps its own sentence.
PeerFinding peerFinding(const PeerComparison& c) {
  const std::int64_t failing = c.NetworkFailing + c.OtherFailing;
  const std::int64_t players = c.NetworkPlayers + c.OtherPlayers;
  // The single failure must lie in the player's own network, and at least kFewPlayers others must
  // have passed: 1 failing of 4 players qualifies, 1 of 3 does not.
  if (failing == 1 && c.NetworkFailing == 1 && players - 1 >= kFewPlayers)
    return PeerFinding::OnlyPlayer;
  // Measured on other networks alone, so a large failing provider cannot pass for a general fault.
  // With 4 other players, 3 failing is enough (12 >= 12); with 3 of them, 2 is not (8 < 9).
  if (c.OtherPlayers >= kFewPlayers && failing >= kFewPlayers &&
      4 * c.OtherFailing >= 3 * c.OtherPlayers)
    return PeerFinding::Everyone;
  // Three quarters of the player's network fail, at most one in ten
  // elsewhere.
  if (c.NetworkFailing >= kFewPlayers && 4 * c.NetworkFailing >= 3 * c.NetworkPlayers &&
      c.OtherPlayers >= kFewPlayers && 10 * c.OtherFailing <= c.OtherPlayers)
    return PeerFinding::NetworkOutage;
  // Example for the test above: 8 of 9 failing in the network (32 >= 27) and 2 of 120 elsewhere
  // (20 <= 120) make an outage. With fewer than ten other players a single failure among them
  // already rules it out, since 10 * 1 exceeds their number.
  return PeerFinding::None;
}

// "сети AS64510 Name", "сети 198.51.0.0/16"
std::string ofNetwork(const std::string& network) {
  // The fallback keeps the sentence grammatical when the player's address gave no network name.
  return network.empty() ? std::string("этой сети") : "сети " + network;
}

// Empty without a table or when the address does not parse; tallyPeers then falls back to
// comparing network names.
std::optional<IPOwner> ownerOf(const std::string& address, const IPOwnerTable* owners) {
  if (!owners) return std::nullopt;
  const auto parsed = checker::parseIPAddress(address);
  return parsed ? owners->find(*parsed) : std::nullopt;
}

}  // namespace

// Stores the counts, the comparison text and the finding in the verdict first, then edits the
// sentence. A finding that settles the cause replaces the sentence; None appends to it. A second
// call on the same verdict would append the comparison again or quote an already rewritten
// sentence.
void weighPeers(TargetVerdict& verdict, const checker::ServerCheck& check,
                const PeerComparison& peers, const std::string& network, std::int64_t windowMs) {
  verdict.Peers = peers;
  verdict.PeersText = peerComparisonSentence(peers, windowMs);
  verdict.PeersSay = peerFinding(peers);
  const std::string window = windowText(windowMs);
  const bool checks = checksAnswer(verdict.Kind);
  switch (verdict.PeersSay) {
    case PeerFinding::OnlyPlayer: {
      // The player is among the counted ones, so one is taken off: 1 in the network and 3
      // elsewhere leave 3 others, all of whom pass under this finding.
      const std::int64_t others = peers.NetworkPlayers + peers.OtherPlayers - 1;
      std::string text = checkFacts(verdict, check) + " Сбой только у этого игрока: у остальных " +
                         playersOf(others) + ", проверявших сервер " + window +
                         ", всё проходит, так что сервер и хостинг в порядке. ";
      if (checks)
        text += failingTraffic(verdict.Kind) +
                " отбрасывает роутер игрока, защитное ПО на его компьютере (антивирус, "
                "межсетевой экран) или его провайдер.";
      else
        text +=
            "Связь теряется на стороне игрока: в его роутере, защитном ПО (антивирус, "
            "межсетевой экран), у его провайдера или на маршруте именно к его сети.";
      verdict.Sentence = text;
      return;
    }
    case PeerFinding::NetworkOutage: {
      // The sentence tells how many others get through, not how many fail: 2 failing of 120 reads
      // as 118 of 120, and no failures reads as all 120.
      const std::int64_t passing = peers.OtherPlayers - peers.OtherFailing;
      verdict.Sentence =
          checkFacts(verdict, check) + " " + windowText(windowMs, "За") + " сервер не отвечает у " +
          std::to_string(peers.NetworkFailing) + " из " + playersOf(peers.NetworkPlayers) + " " +
          ofNetwork(network) + " и отвечает у " +
          (peers.OtherFailing == 0
               ? "всех " + playersOf(peers.OtherPlayers)
               : std::to_string(passing) + " из " + playersOf(peers.OtherPlayers)) +
          " других сетей. Это сбой у провайдера игрока (" + network +
          ") или на обратном пути от хостинга к этому провайдеру, а не дома у игрока: роутер "
          "и антивирус здесь ни при чём, и сам игрок ничего исправить не может.";
      return;
    }
    case PeerFinding::Everyone:
      verdict.Sentence = checkFacts(verdict, check) + " " + windowText(windowMs, "За") +
                         " сервер не отвечает и у других игроков: у " +
                         std::to_string(peers.NetworkFailing + peers.OtherFailing) + " из " +
                         playersOf(peers.NetworkPlayers + peers.OtherPlayers) +
                         ", и в других сетях тоже. Сбой общий — на стороне сервера, хостинга "
                         "или общего для всех участка пути, а не у игрока.";
      return;
    case PeerFinding::None:
      break;
  }
  // The one player counted is this player, so the comparison would only repeat the verdict.
  // Returning here keeps PeersText out of the sentence, though it stays set in the verdict.
  if (peers.NetworkPlayers + peers.OtherPlayers == 1 && peers.NetworkPlayers == 1) {
    verdict.Sentence +=
        " Другие игроки этот сервер " + window + " не проверяли, сравнить не с кем.";
    return;
  }
  // PeersText begins in lower case and has no full stop, which is why it can follow "Для
  // сравнения, " and gets its stop here.
  if (!verdict.PeersText.empty()) verdict.Sentence += " Для сравнения, " + verdict.PeersText + ".";
}

std::string networkOutageSummary(const std::string& network) {
  return "Интернет у игрока работает — этот отчёт до нас дошёл, — но серверы не отвечают у "
         "большинства игроков его провайдера (" +
         network +
         "), а у игроков других сетей отвечают. Это сбой у провайдера игрока или на обратном "
         "пути к нему, а не дома: роутер, антивирус и настройки компьютера здесь ни при чём.";
}

namespace {

// Each player's latest row of the target in the window among those counts
// takes, told apart by the player's own network or another: how many there
// are, and how many of them bad says is bad.
template <class Counts, class Bad>
PeerComparison tallyPeers(const std::vector<TargetSummary>& rows, const std::string& host,
                          std::int64_t port, const std::string& playerAddress, std::int64_t nowMs,
                          std::int64_t windowMs, const IPOwnerTable* owners, Counts counts,
                          Bad bad) {
  // Holds pointers into rows, which stay valid because rows is not changed while this runs. Rows
  // whose playerNetwork is equal count as one player.
  std::map<std::string, const TargetSummary*> latest;  // by player
  for (const TargetSummary& row : rows) {
    if (row.Host != host || row.Port != port) continue;
    // Both ends of the window are included: with nowMs 7200000 and windowMs 3600000, rows from
    // 3600000 to 7200000 stay.
    if (row.CreatedMs < nowMs - windowMs || row.CreatedMs > nowMs) continue;
    // Filtered before the latest row is chosen, so a newer row that does not count cannot hide an
    // older one that does.
    if (!counts(row)) continue;
    const std::string player = playerNetwork(row.Player);
    if (player.empty()) continue;
    auto [it, inserted] = latest.emplace(player, &row);
    // ReportID breaks ties between rows of the same millisecond, so the choice does not depend on
    // the order of rows.
    if (!inserted && std::tie(row.CreatedMs, row.ReportID) >
                         std::tie(it->second->CreatedMs, it->second->ReportID))
      it->second = &row;
  }
  PeerComparison out;
  // Empty when the player's address cannot be read. No row then matches, and every player lands on
  // the side of other networks.
  const std::string own = ownerNetworkOf(playerAddress, owners);
  const std::optional<IPOwner> ownOwner = ownerOf(playerAddress, owners);
  for (const auto& [player, row] : latest) {
    // One organisation is one network, whichever of its AS numbers a player
    // comes from.
    const std::optional<IPOwner> owner = ownOwner ? ownerOf(row->Player, owners) : std::nullopt;
    // Organisations are compared when the owner of both addresses is known; otherwise the network
    // names must be equal. The check for an empty name keeps two unreadable addresses from
    // counting as the same network.
    const bool mine = owner ? sameOrganisation(*owner, *ownOwner)
                            : !own.empty() && ownerNetworkOf(row->Player, owners) == own;
    (mine ? out.NetworkPlayers : out.OtherPlayers) += 1;
    // The same side takes both counts, so failing never exceeds players on either side.
    if (bad(*row)) (mine ? out.NetworkFailing : out.OtherFailing) += 1;
  }
  return out;
}

// A stream whose kind calls lag or its absence.
bool judgedStream(const TargetSummary& row) {
  // Rows without a quality kind, or with one that says nothing about lag, are left out of the
  // player count too. Counting them would make them look like players without lag and dilute the
  // shares.
  return !row.QualityKind.empty() && row.QualityKind != qualityKindKey(QualityKind::TooFew) &&
         row.QualityKind != qualityKindKey(QualityKind::NotMeasured);
}

bool laggingRow(const TargetSummary& row) {
  return lagKind(row.QualityKind);
}

}  // namespace

PeerComparison comparePeers(const std::vector<TargetSummary>& rows, const std::string& host,
                            std::int64_t port, const std::string& playerAddress, std::int64_t nowMs,
                            std::int64_t windowMs, const IPOwnerTable* owners) {
  // A row in which no check ran says nothing about the target, so it adds no player.
  return tallyPeers(
      rows, host, port, playerAddress, nowMs, windowMs, owners,
      [](const TargetSummary& row) { return row.ICMPRan || row.TCPRan || row.UDPRan; }, &failing);
}

QualityPeers compareQualityPeers(const std::vector<TargetSummary>& rows, const std::string& host,
                                 std::int64_t port, const std::string& playerAddress,
                                 std::int64_t nowMs, std::int64_t windowMs,
                                 const IPOwnerTable* owners) {
  const PeerComparison c = tallyPeers(rows, host, port, playerAddress, nowMs, windowMs, owners,
                                      &judgedStream, &laggingRow);
  // Filled by position, each bad count before its player count. Reordering the fields of
  // QualityPeers would swap the figures without a compile error, since they are all counts.
  return {c.NetworkFailing, c.NetworkPlayers, c.OtherFailing, c.OtherPlayers};
}

void addQualityPeers(ReportDiagnosis& diagnosis, const checker::Report& report,
                     const std::vector<TargetSummary>& rows, const std::string& playerAddress,
                     std::int64_t nowMs, std::int64_t windowMs, const IPOwnerTable* owners) {
  const std::string network = ownerNetworkOf(playerAddress, owners);
  // Verdict i belongs to server i of the report, so the two lists must keep the same order. The
  // loop ends with the shorter one.
  for (std::size_t i = 0; i < diagnosis.Targets.size() && i < report.Servers.size(); ++i) {
    std::optional<QualityVerdict>& quality = diagnosis.Targets[i].Quality;
    if (!quality || !lagKind(quality->Kind)) continue;
    const checker::ServerCheck& check = report.Servers[i];
    const QualityPeers found =
        compareQualityPeers(rows, check.Host, check.Port, playerAddress, nowMs, windowMs, owners);
    // Nobody with a judged stream in the window: Peers stays unset, so it cannot be read as a
    // comparison of zeros.
    if (found.NetworkPlayers + found.OtherPlayers == 0) continue;
    quality->Peers = found;
    quality->PeersText = qualityPeersSentence(found, network, windowMs);
    if (!quality->PeersText.empty()) quality->Sentence += " " + quality->PeersText;
  }
}

// Builds the figures first and then adds at most one conclusion. The thresholds repeat those of
// peerFinding with lagging in place of failing, so a change to one belongs in the other as well.
std::string qualityPeersSentence(const QualityPeers& c, const std::string& network,
                                 std::int64_t windowMs) {
  const std::int64_t players = c.NetworkPlayers + c.OtherPlayers;
  const std::int64_t lagging = c.NetworkLagging + c.OtherLagging;
  // A single player is taken to be the one whose report this is, which leaves nobody to compare
  // with.
  if (players <= 1) return "";
  std::string text = windowText(windowMs, "За") + " связь с этим сервером измеряли ещё " +
                     ofPlayers(players - 1, "игрок", "игроков") + ": лаги у ";
  // A side without players is left out, and the joining words appear only when both sides have
  // some.
  if (c.NetworkPlayers > 0) {
    text += std::to_string(c.NetworkLagging) + " из " + playersOf(c.NetworkPlayers) +
            " вашей сети" + (c.OtherPlayers > 0 ? " и у " : "");
  }
  if (c.OtherPlayers > 0)
    text += std::to_string(c.OtherLagging) + " из " +
            ofPlayers(c.OtherPlayers, "игрока", "игроков") + " других сетей";
  text += ".";
  // The same rule as for failures: few players settle nothing.
  if (lagging == 1 && c.NetworkLagging == 1 && players - 1 >= kFewPlayers)
    return text +
           " Лаги только у этого игрока: у остальных связь ровная, так что сервер и хостинг в "
           "порядке; причина на стороне игрока — Wi-Fi, роутер, загрузка его канала или его "
           "провайдер.";
  if (c.OtherPlayers >= kFewPlayers && lagging >= kFewPlayers &&
      4 * c.OtherLagging >= 3 * c.OtherPlayers)
    return text +
           " Лаги у большинства игроков и в других сетях: причина общая — сервер, хостинг или "
           "общий для всех участок пути, а не игрок.";
  if (c.NetworkLagging >= kFewPlayers && 4 * c.NetworkLagging >= 3 * c.NetworkPlayers &&
      c.OtherPlayers >= kFewPlayers && 10 * c.OtherLagging <= c.OtherPlayers)
    return text + " Лаги у большинства игроков " + ofNetwork(network) +
           " и почти ни у кого в других сетях: это у провайдера игрока или на пути к нему, а не "
           "дома у игрока.";
  // No rule matched, so the reader gets the bare figures: with 2 of 5 lagging in the network and 1
  // of 6 elsewhere, none of the shares is clear enough.
  return text;
}

Result<PeerComparison> currentPeerComparison(Storage& storage, const std::string& host,
                                             std::int64_t port, const std::string& playerAddress,
                                             std::int64_t nowMs, std::int64_t windowMs,
                                             const IPOwnerTable* owners) {
  // The query sets just the lower bound of the window; comparePeers applies the upper one and
  // checks host and port again. A storage error comes back with empty counts, so callers must look
  // at Err before reading them as "nobody checked".
  auto rows = storage.targetOutcomesSince(host, port, nowMs - windowMs);
  if (rows.Err) return {{}, rows.Err};
  return {comparePeers(rows.Value, host, port, playerAddress, nowMs, windowMs, owners),
          Error::none()};
}

void addPeerComparisons(ReportDiagnosis& diagnosis, const checker::Report& report,
                        const std::vector<TargetSummary>& rows, const std::string& playerAddress,
                        std::int64_t nowMs, std::int64_t windowMs, const IPOwnerTable* owners) {
  const std::string network = ownerNetworkOf(playerAddress, owners);
  bool outage = false;
  for (std::size_t i = 0; i < diagnosis.Targets.size() && i < report.Servers.size(); ++i) {
    TargetVerdict& verdict = diagnosis.Targets[i];
    // Peers are weighed for failing verdicts alone; a target that answers keeps its sentence as it
    // is.
    if (!failingKind(verdict.Kind)) continue;
    const checker::ServerCheck& check = report.Servers[i];
    const PeerComparison found =
        comparePeers(rows, check.Host, check.Port, playerAddress, nowMs, windowMs, owners);
    if (found.NetworkPlayers + found.OtherPlayers == 0) continue;
    weighPeers(verdict, check, found, network, windowMs);
    // One target with an outage finding is enough to replace the summary after the loop. An empty
    // summary stays empty.
    outage |= verdict.PeersSay == PeerFinding::NetworkOutage;
  }
  // The word on the player's side advises the router and the protection
  // software: wrong when the player's whole provider fails.
  if (outage && !diagnosis.Summary.empty()) diagnosis.Summary = networkOutageSummary(network);
}

// Returns a clause without a final stop, for weighPeers to embed. With players on one side only
// the wording changes: none in the own network and 2 of 5 failing elsewhere gives "не отвечает у 2
// из 5 остальных игроков".
std::string peerComparisonSentence(const PeerComparison& c, std::int64_t windowMs) {
  if (c.NetworkPlayers + c.OtherPlayers == 0) return "";
  std::string text = windowText(windowMs) + ": не отвечает у ";
  if (c.NetworkPlayers > 0) {
    text += std::to_string(c.NetworkFailing) + " из " +
            ofPlayers(c.NetworkPlayers, "игрока", "игроков") + " вашей сети";
    if (c.OtherPlayers == 0) return text + "; других игроков не было";
    text += " и у ";
  }
  return text + std::to_string(c.OtherFailing) + " из " +
         ofPlayers(c.OtherPlayers, "остального", "остальных") +
         (c.NetworkPlayers > 0 ? "" : " игроков");
}

}  // namespace reportsvc
