// Reverse names for the hops of a route, all looked up at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "formats/records.h"
#include "platform/clock.h"

namespace checker {

// A blocking reverse lookup: the first name of an address. It may run on
// past its caller's interest, so it must own everything it touches (capture
// by value or shared ownership, never a reference to a caller's object).
using ReverseLookup = std::function<Result<std::string>(const std::string& address)>;

// How long each hop's lookup is waited for.
inline constexpr platform::Duration kHopNameTimeout = std::chrono::seconds(2);

// Sets Host of every hop that has an address and is not lost to the first
// reverse name of its address, without one trailing dot; hops whose lookup
// fails, finds nothing or takes longer than kHopNameTimeout keep an empty
// Host. All lookups run at once, one worker per hop, so the call takes about
// as long as the slowest lookup, at most about kHopNameTimeout. Changes only
// Host fields. A system lookup that cannot be abandoned may finish in the
// background after the call has returned; it touches nothing of the call.
//
// The workers reach the network stack from threads of their own, many at
// once, so they need the process start-up (platform/startup.h) to have
// taken its session: before it has run, no worker starts and the hops come
// back unchanged.
std::vector<HopInfo> resolveHosts(std::vector<HopInfo> hops);

// The same with the lookup and the per-hop wait given (tests); the same rule
// on the process start-up.
std::vector<HopInfo> resolveHostsWith(std::vector<HopInfo> hops, const ReverseLookup& lookup,
                                      platform::Duration timeout);

}  // namespace checker
