// The hop-name lookup bound to the system resolver; apart from the rest so
// that code using resolveHostsWith alone needs no resolver backend.
#include "platform/reverse_lookup.h"
#include "trace/resolve.h"

namespace checker {

std::vector<HopInfo> resolveHosts(std::vector<HopInfo> hops) {
  return resolveHostsWith(std::move(hops), platform::reverseLookupName, kHopNameTimeout);
}

}  // namespace checker
