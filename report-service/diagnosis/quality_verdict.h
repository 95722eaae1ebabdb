// The verdict on the game port's quality stream (the target's "quality"
// member): loss by direction, where a loss begins on the route and whose
// network that is, high or unstable delay, and the routers that only limit
// their ICMP answers. Losses are called by the lower bound of their binomial
// interval, so a handful of probes never reads as a loss rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/ip_owners.h"
#include "formats/records.h"

namespace reportsvc {

enum class Segment;

// The stable kinds support tools read (add, never rename).
enum class QualityKind {
  Good,           // "good"
  LossUp,         // "loss_up": probes lost on the way to the server
  LossDown,       // "loss_down": the server got them, the answers were lost
  LossBoth,       // "loss_both": lost both ways, or the direction was not learned
  Delay,          // "delay": no loss to call, but the round trip is long or unstable
  ICMPLimitOnly,  // "icmp_limit_only": a middle hop drops its answers, nothing after it does
  TooFew,         // "too_few": too few probes, or too few lost, to call a loss either way
  NotMeasured,    // "not_measured": the stream did not run
};
std::string qualityKindKey(QualityKind kind);

// The verdicts that mean the player's game lags: a loss called in some
// direction, or a delay felt. A clean stream, a router that only limits its
// ICMP answers, a stream too short to call and one that did not run are not
// lag: none of them says anything is wrong.
inline constexpr QualityKind kLagKinds[] = {QualityKind::LossUp, QualityKind::LossDown,
                                            QualityKind::LossBoth, QualityKind::Delay};
bool lagKind(QualityKind kind);
// The same of a kind's key, as the summary rows keep it.
bool lagKind(const std::string& key);

// A loss counts when the lower bound of its 95% Wilson interval reaches
// this share: game traffic suffers noticeably from about 1% loss.
inline constexpr double kQualityLossShare = 0.01;
// Fewer probes than this never settle anything.
inline constexpr std::int64_t kQualityMinProbes = 20;
// Jitter (mean difference of consecutive one-way delays) from which play
// is uneven, in either direction.
inline constexpr std::int64_t kQualityJitterUs = 30'000;
// A median round trip from which the delay itself is felt (the reply time
// the reachability verdict calls slow).
inline constexpr std::int64_t kQualityDelayUs = 150'000;

// Where a loss begins and persists to the server: the hop, named as the
// reachability verdict names the hops of its route.
struct QualityLossFrom {
  std::int64_t TTL = 0;
  std::string IP;
  std::string Host;
  std::optional<IPOwner> Owner;
  std::optional<Segment> Where;  // absent when the hop is not on the traced route
  std::string Network;           // "сеть AS64510 Name", or the hosting's; may be empty
};

// The view across players of a lagging verdict: of the players whose latest
// judged stream of the target in the window (a kind that calls lag or its
// absence: not too_few, not not_measured) came from the player's own network
// or another, how many lag (kLagKinds).
struct QualityPeers {
  std::int64_t NetworkLagging = 0;  // in the player's network, the player included
  std::int64_t NetworkPlayers = 0;
  std::int64_t OtherLagging = 0;  // every other network
  std::int64_t OtherPlayers = 0;
  bool operator==(const QualityPeers&) const = default;
};

struct QualityVerdict {
  QualityKind Kind = QualityKind::NotMeasured;
  std::optional<QualityLossFrom> LossFrom;  // only for a loss that persists from a hop
  // The hops (their TTLs) that lose answers while hops after them do not:
  // routers limiting ICMP, never a fault.
  std::vector<std::int64_t> RateLimitedTTLs;
  std::string Sentence;  // Russian, with the figures it rests on
  // Added by the service from the stored reports (diagnosis/
  // peer_comparison.h), for a lagging verdict; the Sentence then ends with
  // PeersText.
  std::optional<QualityPeers> Peers;
  std::string PeersText;
};

// What the route of the reachability verdict gives the quality verdict to
// name its hops by: per traced hop, its segment, owner and network name.
struct QualityRoute {
  const std::vector<checker::HopInfo>* Route = nullptr;
  const std::vector<Segment>* Segments = nullptr;
  const std::vector<std::optional<IPOwner>>* Owners = nullptr;
  const std::vector<std::string>* Names = nullptr;
};

// The hop from which the hop probes lose answers all the way to the last
// probed hop (the first lossy hop of the lossy run that ends the route);
// index into hops (taken in TTL order), none when the last hop loses nothing.
std::optional<std::size_t> persistentLossFrom(const std::vector<checker::QualityHop>& hops);

// "2,9%" of part out of whole; "0%" when whole is 0.
std::string percentText(std::int64_t part, std::int64_t whole);
// "12 мс", "0,8 мс" of microseconds.
std::string microsecondsText(std::int64_t us);

QualityVerdict judgeQuality(const checker::QualityReport& quality, const QualityRoute& route);

}  // namespace reportsvc
