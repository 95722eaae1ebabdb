// The verdict for each target of a report, read from the report document
// and what the service knows about networks (the provider's blocks and AS
// numbers, the owner tables): what failed, and where on the route the
// connection ends, in Russian sentences with the evidence they rest on.
// The report page and the support JSON both show what this computes, so
// they never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/address_blocks.h"
#include "diagnosis/ip_owners.h"
#include "diagnosis/quality_verdict.h"
#include "formats/records.h"

namespace reportsvc {

// The checker traces at most this many hops.
inline constexpr std::int64_t kTraceHopLimit = 20;

// Where a hop of a route lies.
enum class Segment {
  Silent,     // the hop did not answer: no address to place it by
  Player,     // the player's home network (private, link-local before the first public hop)
  PlayerISP,  // the player's own provider (same owner as the player's address; CGNAT after home)
  Provider,   // the hosting provider's network (its prefixes or AS numbers, and private
              // addresses after it: a data centre's inner routers)
  Transit,    // any other network between the two
  Target,     // the target itself
};

// The segment's name as the pages show it.
std::string segmentName(Segment segment);
// The segment's stable key in the JSON: "player", "player_isp", "transit",
// "hosting" (the target counts as the hosting's); empty for a silent hop.
std::string segmentKey(Segment segment);

// What the verdict's sentence rests on (the page's marks follow it).
enum class Finding {
  Reachable,        // all three checks answered
  Slow,             // all three checks answered, but the replies are late (SlowHop: where)
  PortClosed,       // host answers, TCP connection refused, UDP fails too
  WrongResponder,   // host answers, something that is not the responder answers on the port
  TCPBlocked,       // host and the responder over UDP answer, TCP fails
  UDPDropped,       // host and TCP answer, UDP gets no answer
  ResponderSilent,  // host answers and takes the TCP connection, yet nothing answers on the
                    // port: the game server or the hosting's filtering, not the path
  CheckFailed,      // host answers, another failure: no more is read into it
  PortsNotChecked,  // host answers, the time ran out before the port checks
  RouteEnds,        // host silent; the route ends at EndHop, in EndSegment
  HopLimit,         // host silent; the trace used all its hops without reaching it
  RoutingLoop,      // host silent; the route circles between LoopHops
  EchoDropped,      // host silent to echo, yet the route reaches it
  NoRoute,          // host silent and no hop of the route answered
  NotChecked,       // the time ran out before any check
  NotCheckable,     // the host is an IPv6 address: the checker probes over IPv4 only
};

// Replies slower than this are late for a game.
inline constexpr std::int64_t kSlowReplyMs = 150;

// The verdict's stable kind for support tools (add, never rename).
enum class VerdictKind {
  Reachable,             // "reachable": all three checks passed
  TCPBlocked,            // "tcp_blocked": ICMP and UDP passed, TCP failed
  UDPBlocked,            // "udp_blocked": ICMP and TCP passed, UDP failed
  PortsFailed,           // "ports_failed": ICMP passed, TCP and UDP failed
  PortsNotChecked,       // "ports_not_checked": ICMP passed, the time ran out before a port check
  PingLostRouteReached,  // "ping_lost_route_reached": ICMP failed, the route reached the target
  Unreachable,           // "unreachable": ICMP failed, the route does not reach the target
  NotChecked,            // "not_checked": the time ran out before any check
  RoutingLoop,           // "routing_loop": ICMP failed, the route circles between two or three
                         // routers
  NotCheckable,          // "not_checkable": an IPv6 host, which the checker cannot probe: a
                         // fault of the server list
};
std::string kindKey(VerdictKind kind);

// How the route ends.
enum class RouteEnd {
  Target,    // "target": the target itself answered the trace
  Hop,       // "hop": the route ends at the last answering hop
  HopLimit,  // "hop_limit": every hop of the trace used, the target not reached: a long route
  Silent,    // "silent": no hop answered (or no route at all)
};
std::string routeEndKey(RouteEnd end);

// The view across players that a failing verdict adds: of the players who
// checked the same target in the window, how many fail in the player's own
// network (its owner, else its /16 or /48) and how many elsewhere.
struct PeerComparison {
  std::int64_t NetworkFailing = 0;  // in the player's network, the player included
  std::int64_t NetworkPlayers = 0;
  std::int64_t OtherFailing = 0;  // every other network
  std::int64_t OtherPlayers = 0;
  bool operator==(const PeerComparison&) const = default;
};

// What the view across players settles about a failing verdict.
enum class PeerFinding {
  None,           // no comparison, or one that settles nothing
  OnlyPlayer,     // every other player passes: the fault is on this player's side
  NetworkOutage,  // most of the player's network fails, nearly nobody elsewhere: the player's ISP
  Everyone,       // most players of other networks fail too: the server, the hosting or a
                  // stretch of path all share
};

struct TargetVerdict {
  Finding What = Finding::NoRoute;
  VerdictKind Kind = VerdictKind::Unreachable;
  RouteEnd End = RouteEnd::Silent;
  std::string Sentence;             // the verdict, one or two Russian sentences
  std::vector<std::string> Checks;  // evidence: "ICMP: OK, 12 мс", "TCP: нет соединения", ...
  // The route the verdict read (the traced hops, in order), the segment and
  // owner of each of its hops, and the last hop that answered: where it ends.
  std::vector<checker::HopInfo> Route;
  std::vector<Segment> HopSegments;
  std::vector<std::optional<IPOwner>> HopOwners;
  std::optional<std::size_t> EndHop;  // index into Route
  Segment EndSegment = Segment::Silent;
  std::string HopEvidence;  // "хоп 5, 198.51.100.1 (core.example), 12 мс"; empty without EndHop
  // The routers a routing loop circles between (indexes into Route, first
  // appearance each); empty without a loop.
  std::vector<std::size_t> LoopHops;
  // Where the reply times jump and stay high to the end; empty when they do
  // not.
  std::optional<std::size_t> SlowHop;
  // Added by the service from the stored reports (diagnosis/peer_comparison.h)
  // to a failing verdict; absent otherwise or when nobody checked the target.
  std::optional<PeerComparison> Peers;
  std::string PeersText;  // the sentence for Peers
  // What Peers settle; the Sentence then says it.
  PeerFinding PeersSay = PeerFinding::None;
  // The verdict on the quality stream, when the report carries one.
  std::optional<QualityVerdict> Quality;
};

// Whether the verdict says something between the player and the target fails.
bool failingKind(VerdictKind kind);

struct ReportDiagnosis {
  // Said before the per-target lines when every target ends on the player's
  // side; empty otherwise.
  std::string Summary;
  std::optional<IPOwner> PlayerOwner;  // the owner of the report's player address
  bool OwnersKnown = false;            // an owner table was at hand
  std::vector<TargetVerdict> Targets;  // one per check of the report, in its order
};

// The addresses the service's own listed host names resolve to, by
// hostNameKey: a hop at one of them is the target, whatever its reverse
// name (a host without a PTR record has none).
using ListedAddresses = std::map<std::string, std::vector<checker::IPAddress>>;

// A host name as names compare: lower case, without a trailing dot.
std::string hostNameKey(std::string_view name);

// What the service knows about networks besides the report.
struct NetworkFacts {
  AddressBlocks ProviderBlocks;
  std::vector<std::int64_t> ProviderASNs;
  std::shared_ptr<const IPOwnerTable> Owners;     // null without tables
  std::shared_ptr<const ListedAddresses> Listed;  // null when nothing was resolved
};

// Pure functions of the document and the facts.
TargetVerdict diagnoseTarget(const checker::ServerCheck& check, const NetworkFacts& facts,
                             const std::optional<IPOwner>& playerOwner);
ReportDiagnosis diagnoseReport(const checker::Report& report, const NetworkFacts& facts);

// The same with the provider's blocks alone (no owners known).
TargetVerdict diagnoseTarget(const checker::ServerCheck& check, const AddressBlocks& provider);
ReportDiagnosis diagnoseReport(const checker::Report& report, const AddressBlocks& provider);

}  // namespace reportsvc
