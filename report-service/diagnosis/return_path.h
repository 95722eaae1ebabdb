// The two directions read together: the player's route to the target
// (the verdict's) and the route back, traced by the target's responder to
// the address the service saw the player at. Tells a break on the way back
// from one on the way there, and routes through different transit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "diagnosis/ip_owners.h"
#include "formats/records.h"

namespace reportsvc {

// A return trace as the responder answered it.
struct ReturnRoute {
  std::vector<checker::HopInfo> Hops;  // in TTL order; Lost with no IP when nobody answered
  std::string Ends;                    // "reached", "silent", "hop_limit", "deadline", "error"
  std::string Error;                   // why it could not be traced, when it could not
};

enum class ReturnPathKind {
  Symmetric,    // "symmetric": both directions arrive, through the same networks
  Asymmetric,   // "asymmetric": both arrive, through different transit
  BreaksBack,   // "breaks_back": the way there reaches the hosting, the way back dies
  BreaksThere,  // "breaks_there": the way back reaches the player, the way there dies
  BreaksBoth,   // "breaks_both": neither direction arrives
  NotTraced,    // "not_traced": no return trace (no management endpoint, or it failed)
};
std::string returnPathKey(ReturnPathKind kind);

// Where the route back breaks: its last hop that answered.
struct ReturnBreak {
  std::int64_t TTL = 0;
  std::string IP;
  std::optional<IPOwner> Owner;
  Segment Where = Segment::Transit;
};

struct ReturnPath {
  ReturnPathKind Kind = ReturnPathKind::NotTraced;
  std::optional<ReturnBreak> BreakAt;  // present when the route back breaks
  std::string Text;                    // one or two Russian sentences
};

// What is known of the two ends, to place the route back's hops.
struct ReturnFacts {
  std::function<std::optional<IPOwner>(const std::string&)> OwnerOf;  // may be empty
  std::function<bool(const std::string&)> IsProvider;                 // may be empty
  std::optional<IPOwner> PlayerOwner;
  std::string PlayerAddress;  // the address the return trace went to
};

// Where a hop of the route back lies: the player, the hosting (its
// prefixes or AS numbers), the player's provider (the player's owner), or
// transit.
Segment placeReturnHop(const std::string& ip, const std::optional<IPOwner>& owner,
                       const ReturnFacts& facts);

// Why a trace that was asked for did not come, in Russian, from its stored
// error; empty when the error says nothing a reader could use.
std::string untracedReason(const std::string& error);

// Reads the verdict's forward route beside the return trace (none: not
// traced).
ReturnPath readReturnPath(const TargetVerdict& forward, const std::optional<ReturnRoute>& back,
                          const ReturnFacts& facts);

}  // namespace reportsvc
