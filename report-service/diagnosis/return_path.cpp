/*
 * Reads a target's judged forward route beside the stored trace of the way back and decides which
 * direction breaks. readReturnPath walks the answered hops of the way back, has placeReturnHop
 * give each a segment, gathers the transit owners of both directions, and picks the kind from two
 * booleans, whether each direction arrives. The helpers before it compare owner lists and word the
 * hop where a break lies. Nothing here does I/O or keeps state: owner and provider lookups come in
 * as callbacks in ReturnFacts, and either may be empty.
 */
#include "diagnosis/return_path.h"

namespace reportsvc {

namespace {

// The way there reaches the hosting: the target answered, or the route
// ends inside the provider's network.
bool forwardArrives(const TargetVerdict& forward) {
  if (forward.End == RouteEnd::Target) return true;
  // EndSegment is read only when some hop ended the route; a route with no end hop counts as not
  // arriving.
  if (!forward.EndHop) return false;
  return forward.EndSegment == Segment::Provider || forward.EndSegment == Segment::Target;
}

// Keeps one entry per organisation, in the order first met, so a transit network crossed over
// several hops is listed once.
void addOrganisation(std::vector<IPOwner>& into, const IPOwner& owner) {
  for (const IPOwner& known : into)
    if (sameOrganisation(known, owner)) return;
  into.push_back(owner);
}

// Set equality by inclusion both ways, so order does not matter: {A, B} equals {B, A}, while {A,
// B} against {A} fails at B. Two empty lists are equal.
bool sameOrganisations(const std::vector<IPOwner>& a, const std::vector<IPOwner>& b) {
  auto within = [](const std::vector<IPOwner>& x, const std::vector<IPOwner>& y) {
    for (const IPOwner& owner : x) {
      bool found = false;
      for (const IPOwner& other : y) found = found || sameOrganisation(owner, other);
      if (!found) return false;
    }
    return true;
  };
  return within(a, b) && within(b, a);
}

// Expects a hop with an address; readReturnPath words the break without one itself. The owner is
// added in brackets only when known.
std::string breakText(const ReturnBreak& at) {
  std::string text = "хоп " + std::to_string(at.TTL) + ", " + at.IP;
  if (at.Owner) text += " (" + ownerText(*at.Owner) + ")";
  return text;
}

}  // namespace

// The first match wins, so the order matters: the player's own address usually shares its owner
// with the provider's routers and would be called PlayerISP if that test came first. A hop whose
// owner is unknown ends as Transit unless one of the first two tests takes it.
Segment placeReturnHop(const std::string& ip, const std::optional<IPOwner>& owner,
                       const ReturnFacts& facts) {
  // Compared as text, so both addresses have to be written in the same form.
  if (ip == facts.PlayerAddress) return Segment::Player;
  if (facts.IsProvider && facts.IsProvider(ip)) return Segment::Provider;
  if (owner && facts.PlayerOwner && sameOrganisation(*owner, *facts.PlayerOwner))
    return Segment::PlayerISP;
  return Segment::Transit;
}

std::string returnPathKey(ReturnPathKind kind) {
  switch (kind) {
    case ReturnPathKind::Symmetric:
      return "symmetric";
    case ReturnPathKind::Asymmetric:
      return "asymmetric";
    case ReturnPathKind::BreaksBack:
      return "breaks_back";
    case ReturnPathKind::BreaksThere:
      return "breaks_there";
    case ReturnPathKind::BreaksBoth:
      return "breaks_both";
    case ReturnPathKind::NotTraced:
      return "not_traced";
  }
  return "not_traced";
}

std::string untracedReason(const std::string& error) {
  // The stored text names the management endpoint, which a player's page
  // must not show: only its kind is said, and a refusal's reason, which the
  // answer reader keeps to lower-case words.
  constexpr std::string_view kRefused = "refused: ";
  // rfind from position 0 is a prefix test. "refused: busy" loses its nine-character prefix and
  // only "busy" is shown in the brackets.
  if (error.rfind(kRefused, 0) == 0)
    return "ответчик на сервере отказал (" + error.substr(kRefused.size()) + ")";
  if (error.find("MAC") != std::string::npos ||
      error.find("not a trace answer") != std::string::npos)
    return "ответ ответчика на сервере не прошёл проверку подлинности";
  // Stands before the timeout test, so a text that starts with "connect" and also says "timed out"
  // is reported as unreachable.
  if (error.rfind("connect", 0) == 0) return "ответчик на сервере недоступен";
  if (error.find("none within the deadline") != std::string::npos ||
      error.find("timed out") != std::string::npos)
    return "ответчик на сервере не ответил вовремя";
  return "";
}

ReturnPath readReturnPath(const TargetVerdict& forward, const std::optional<ReturnRoute>& back,
                          const ReturnFacts& facts) {
  ReturnPath path;
  // A trace that failed after naming some hops is still read below; only one with no hops at all
  // leaves Kind at NotTraced.
  if (!back || (back->Ends == "error" && back->Hops.empty())) {
    const std::string why = back ? untracedReason(back->Error) : std::string();
    path.Text = why.empty() ? "Обратный маршрут не трассировался."
                            : "Обратный маршрут не трассировался: " + why + ".";
    return path;
  }
  const bool backArrives = back->Ends == "reached";
  // The transit organisations of each direction, and where the way back
  // stops: its last hop that answered.
  std::vector<IPOwner> forwardTransit;
  // Route, HopSegments and HopOwners run in parallel by index; the bounds tests cover the case
  // that one is shorter.
  for (std::size_t i = 0; i < forward.Route.size() && i < forward.HopSegments.size(); ++i)
    if (forward.HopSegments[i] == Segment::Transit && i < forward.HopOwners.size() &&
        forward.HopOwners[i])
      addOrganisation(forwardTransit, *forward.HopOwners[i]);
  std::vector<IPOwner> backTransit;
  // True once either direction has a transit hop with a known owner. While false, both lists are
  // empty and would compare equal without any evidence.
  bool ownersKnown = !forwardTransit.empty();
  std::optional<ReturnBreak> last;
  for (const checker::HopInfo& hop : back->Hops) {
    if (hop.Lost || hop.IP.empty()) continue;
    ReturnBreak at;
    at.TTL = hop.TTL;
    at.IP = hop.IP;
    if (facts.OwnerOf) at.Owner = facts.OwnerOf(hop.IP);
    at.Where = placeReturnHop(hop.IP, at.Owner, facts);
    if (at.Owner && at.Where == Segment::Transit) {
      addOrganisation(backTransit, *at.Owner);
      ownersKnown = true;
    }
    // Overwritten at each answered hop, so in TTL order it ends as the answering hop farthest from
    // the server.
    last = at;
  }
  const bool there = forwardArrives(forward);
  if (!backArrives) {
    path.BreakAt = last;
    if (!last) {
      // Not one hop answered: the break is at this end, past the hosting's
      // first router.
      path.BreakAt = ReturnBreak{1, "", std::nullopt, Segment::Provider};
    }
  }
  // The empty address marks the break made up above for a trace with no answers, which gets a
  // wording of its own.
  const std::string backEnd = path.BreakAt && !path.BreakAt->IP.empty()
                                  ? breakText(*path.BreakAt)
                                  : "первом же хопе от сервера";
  if (there && backArrives) {
    // Unknown owners count as Symmetric, but the text then says the networks were not compared. If
    // only one direction has known transit owners, the lists differ and the result is Asymmetric.
    if (!ownersKnown || sameOrganisations(forwardTransit, backTransit)) {
      path.Kind = ReturnPathKind::Symmetric;
      path.Text = ownersKnown ? "Оба направления доходят и идут через одни и те же сети."
                              : "Оба направления доходят; владельцы узлов неизвестны, "
                                "сети направлений не сравнивались.";
    } else {
      path.Kind = ReturnPathKind::Asymmetric;
      path.Text = "Оба направления доходят, но обратный маршрут идёт через другие транзитные сети.";
    }
  } else if (there) {
    path.Kind = ReturnPathKind::BreaksBack;
    path.Text =
        "Маршрут к серверу доходит до хостинга, а обратный маршрут к игроку "
        "обрывается на " +
        backEnd + ": ответы теряются на обратном пути.";
  } else if (backArrives) {
    path.Kind = ReturnPathKind::BreaksThere;
    path.Text = "Обратный маршрут от сервера доходит до игрока; обрыв только на пути к серверу.";
  } else {
    path.Kind = ReturnPathKind::BreaksBoth;
    // The index in EndHop is checked against HopOwners before use. A break without a known owner,
    // the made-up one included, never counts as the same network.
    const bool oneNetwork =
        path.BreakAt && path.BreakAt->Owner && forward.EndHop &&
        *forward.EndHop < forward.HopOwners.size() && forward.HopOwners[*forward.EndHop] &&
        sameOrganisation(*path.BreakAt->Owner, *forward.HopOwners[*forward.EndHop]);
    path.Text =
        oneNetwork
            ? "Оба направления обрываются в одной сети: " + ownerText(*path.BreakAt->Owner) + "."
            : "Оба направления обрываются: обратный маршрут на " + backEnd + ".";
  }
  return path;
}

}  // namespace reportsvc
