// The verdict for each target of a report, read from the report document
// alone: what failed, and where on the route the connection ends, in
// Russian sentences with the evidence they rest on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/address_blocks.h"
#include "records.h"

namespace reportsvc {

// Where a hop of a route lies.
enum class Segment {
  Silent,    // the hop did not answer: no address to place it by
  Player,    // the player's home or access network (private, CGNAT, link-local)
  Provider,  // the hosting provider's network (the service's provider prefixes)
  Transit,   // any other public network between the two
  Target,    // the target itself
};

// The segment's name as the pages show it.
std::string segmentName(Segment segment);

enum class Finding {
  Reachable,       // all three checks answered
  PortClosed,      // host answers, TCP connection refused
  WrongResponder,  // host answers, something that is not the responder answers on the port
  UDPDropped,      // host and TCP answer, UDP gets no answer
  PortsFiltered,   // host answers, neither TCP nor UDP gets an answer
  CheckFailed,     // host answers, another failure: no more is read into it
  RouteEnds,       // host silent; the route ends at EndHop, in EndSegment
  EchoDropped,     // host silent to echo, yet the route reaches it
  NoRoute,         // host silent and no hop of the route answered
};

struct TargetVerdict {
  Finding What = Finding::NoRoute;
  std::string Sentence;             // the verdict, one or two Russian sentences
  std::vector<std::string> Checks;  // evidence: "ICMP: OK, 12 мс", "TCP: нет соединения", ...
  // The route the verdict read (the traced hops, in order), the segment of
  // each of its hops, and the last hop that answered: where it ends.
  std::vector<checker::HopInfo> Route;
  std::vector<Segment> HopSegments;
  std::optional<std::size_t> EndHop;  // index into Route
  Segment EndSegment = Segment::Silent;
  std::string HopEvidence;  // "хоп 5: 198.51.100.1 (core.example), 12 мс"; empty without EndHop
};

struct ReportDiagnosis {
  // Said before the per-target lines when every target ends on the player's
  // side; empty otherwise.
  std::string Summary;
  std::vector<TargetVerdict> Targets;  // one per check of the report, in its order
};

// A pure function of the document and the provider's address blocks.
TargetVerdict diagnoseTarget(const checker::ServerCheck& check, const AddressBlocks& provider);
ReportDiagnosis diagnoseReport(const checker::Report& report, const AddressBlocks& provider);

}  // namespace reportsvc
