// Echo requests limited in TTL, for probing each hop of a route as mtr
// does, without administrator rights. The answer to one is the "time
// exceeded" of the router that many hops away, or the echo reply of the
// destination when the TTL reaches it.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace checker::platform {

struct TTLEchoAnswer {
  IPv4Address From;              // who answered
  Duration RoundTrip{};          // measured from the send to the answer
  bool FromDestination = false;  // an echo reply, not a router's time exceeded
};

class TTLEcho {
 public:
  virtual ~TTLEcho() = default;
  // Sends one echo request to `to` with TTL ttl (1..64) and waits up to
  // timeout for its answer. Nothing when none came (or only answers that
  // are not to this request); an error when the request could not be sent.
  // One request at a time per object; objects may be used from separate
  // threads at once.
  virtual Result<std::optional<TTLEchoAnswer>> echo(const IPv4Address& to, int ttl,
                                                    Duration timeout) = 0;
};

// Linux: a datagram ICMP socket with IP_TTL, the routers' answers read from
// its error queue (IP_RECVERR); an error where the process's group may not
// open one (net.ipv4.ping_group_range). Windows: IcmpSendEcho2 with the TTL
// in its IP options, through the ICMP helper (no rights needed).
Result<std::unique_ptr<TTLEcho>> openTTLEcho();

}  // namespace checker::platform
