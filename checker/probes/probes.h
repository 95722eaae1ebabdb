// Reachability probes of one target: the check sequence with its best-of
// attempts, the ICMP echo probe with its fallback to the system ping
// command, and the TCP and UDP handshake probes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "formats/reasons.h"
#include "formats/records.h"
#include "platform/console.h"
#include "target/deadline.h"

namespace checker {

// One attempt of a check: takes the target deadline, returns its outcome.
using Attempt = std::function<ProtoResult(const Deadline&)>;

// Runs up to n attempts, stopping before any attempt once deadline has
// ended. The fastest success wins (the earlier one on equal times); with no
// success the last failure stands; with no attempt at all, a failure with an
// empty reason.
ProtoResult bestOf(const Deadline& deadline, int n, const Attempt& attempt);

// What checkServer runs: the three checks and the route trace, injected so
// that the sequence runs with fakes in tests.
struct ServerProbes {
  std::function<ProtoResult(const Deadline&, const std::string& host)> ICMP;
  std::function<ProtoResult(const Deadline&, const std::string& host, std::int64_t port)> TCP;
  std::function<ProtoResult(const Deadline&, const std::string& host, std::int64_t port)> UDP;
  // The hops of the route to host, the trace command bound to deadline.
  std::function<std::vector<HopInfo>(const Deadline&, const std::string& host)> Trace;
  // The same hops with reverse names filled in; returns when all are done.
  std::function<std::vector<HopInfo>(std::vector<HopInfo>)> Resolve;
  // The quality stream of a target whose list entry asks for it, after a
  // successful UDP handshake; it is handed the traced hops.
  std::function<QualityReport(const Deadline&, const srv& target, const std::vector<HopInfo>& hops)>
      Quality;
  // The same target when UDP failed but TCP passed: did UDP arrive?
  std::function<QualityReport(const Deadline&, const srv& target)> UDPArrivals;
};

// The real probes, the handshake keyed with sharedKey (which must outlive
// the returned set).
ServerProbes realProbes(std::span<const std::uint8_t> sharedKey);

// Checks one target: ICMP (3 attempts), then TCP and UDP (2 each) only when
// ICMP answered, then the route. Prints the target's four console lines to
// out as it goes. Never fails: every failure is recorded in the result.
// When the target asks for quality: the stream after a successful UDP
// handshake, the UDP arrivals when UDP failed and TCP passed, otherwise a
// quality member saying it was not run; its one or two lines follow.
ServerCheck checkServer(platform::ConsoleOutput& out, const Deadline& deadline, const srv& target,
                        const ServerProbes& probes);

// One TCP handshake with the responder at host:port. The connection (name
// resolution included) must stand within 5 s and before deadline; the
// exchange then has 5 s of its own.
ProtoResult checkTCP(const Deadline& deadline, const std::string& host, std::int64_t port,
                     std::span<const std::uint8_t> sharedKey);

// One UDP handshake with the responder at host:port: one datagram out, one
// read of up to 256 bytes, within 5 s and before deadline.
ProtoResult checkUDP(const Deadline& deadline, const std::string& host, std::int64_t port,
                     std::span<const std::uint8_t> sharedKey);

}  // namespace checker
