/*
 * Runs the checks of one target in a fixed order, printing each outcome as it goes and collecting
 * them in one record. ICMP comes first and decides whether TCP and UDP run at all; the trace
 * follows in either case, and the optional quality stage picks its method from the TCP and UDP
 * outcomes. The network work sits behind a set of replaceable callables, and the last function
 * here fills that set with the real implementations.
 */
#include <memory>
#include <string>

#include "base/text.h"
#include "probes/hop_rounds.h"
#include "probes/icmp.h"
#include "probes/probes.h"
#include "probes/quality.h"
#include "target/host_text.h"
#include "trace/resolve.h"
#include "trace/trace.h"

namespace checker {

namespace {

std::string okLine(std::int64_t ms) {
  return "OK  " + std::to_string(ms) + " мс\n";
}

std::string errorLine(const std::string& reason) {
  return "ОШИБКА  (" + neutralise(reason) + ")\n";
}

}  // namespace

// Keeps the fastest success, or the last failure if none succeeded: 40 ms, a failure, then 25 ms
// gives 25 ms. A deadline that has ended before the first attempt yields a default ProtoResult,
// which is not OK.
ProtoResult bestOf(const Deadline& deadline, int n, const Attempt& attempt) {
  ProtoResult best;
  bool succeeded = false;
  for (int i = 0; i < n; ++i) {
    if (deadline.ended()) break;
    ProtoResult result = attempt(deadline);
    if (!result.OK) {
      if (!succeeded) best = result;
    } else if (!succeeded || result.Ms < best.Ms) {
      best = result;
      succeeded = true;
    }
  }
  return best;
}

ServerCheck checkServer(platform::ConsoleOutput& out, const Deadline& deadline, const srv& target,
                        const ServerProbes& probes) {
  ServerCheck check;
  check.Name = target.Name;
  check.Host = target.Host;
  check.Port = target.Port;
  const std::string& host = target.Host;

  out.write("        ICMP  ");
  check.ICMP = bestOf(deadline, 3, [&](const Deadline& d) { return probes.ICMP(d, host); });
  if (check.ICMP.OK) {
    out.write(okLine(check.ICMP.Ms));
    out.write("        TCP   ");
    check.TCP =
        bestOf(deadline, 2, [&](const Deadline& d) { return probes.TCP(d, host, target.Port); });
    out.write(check.TCP.OK ? okLine(check.TCP.Ms) : errorLine(check.TCP.Err));
    out.write("        UDP   ");
    check.UDP =
        bestOf(deadline, 2, [&](const Deadline& d) { return probes.UDP(d, host, target.Port); });
    out.write(check.UDP.OK ? okLine(check.UDP.Ms) : errorLine(check.UDP.Err));
  } else {
    out.write("НЕДОСТУПЕН  (" + neutralise(check.ICMP.Err) + ")\n");
    out.write("        TCP   пропущено (нет ICMP)\n");
    out.write("        UDP   пропущено (нет ICMP)\n");
    // Skipped checks are stored as failures with their own reason, so the tests of OK below treat
    // them like failed ones.
    check.TCP = {false, 0, kReasonSkipped};
    check.UDP = {false, 0, kReasonSkipped};
  }

  out.write("        Трассировка... ");
  // A host that is neither a name nor an address reaches no command.
  std::vector<HopInfo> hops;
  if (isProbeableHost(host)) hops = probes.Resolve(probes.Trace(deadline, host));
  check.ICMPTrace = hops;
  if (!hops.empty())
    out.write(std::to_string(hops.size()) + " хопов\n");
  else
    out.write("недоступна\n");
  // No separate TCP or UDP trace is run: a failed protocol gets a copy of the ICMP route, and a
  // successful one keeps its trace empty.
  if (!check.TCP.OK) check.TCPTrace = check.ICMPTrace;
  if (!check.UDP.OK) check.UDPTrace = check.ICMPTrace;

  if (target.Quality.on()) {
    QualityReport quality;
    quality.Seconds = target.Quality.Seconds;
    quality.IntervalMs = target.Quality.IntervalMs;
    // This error stands unless one of the branches below replaces the whole report, as when ICMP
    // failed and both protocols were skipped.
    quality.Error = kQualityNoUDP;
    if (check.UDP.OK && probes.Quality) {
      quality = probes.Quality(deadline, target, hops);
    } else if (check.TCP.OK && probes.UDPArrivals) {
      quality = probes.UDPArrivals(deadline, target);
    }
    out.write(qualityLines(quality, target.Quality.Seconds));
    check.Quality = std::move(quality);
  }
  return check;
}

// The lambdas copy the span, not the bytes it views, so the key's storage must outlive the
// returned probes.
ServerProbes realProbes(std::span<const std::uint8_t> sharedKey) {
  ServerProbes probes;
  probes.ICMP = [](const Deadline& d, const std::string& host) { return checkICMP(d, host); };
  probes.TCP = [sharedKey](const Deadline& d, const std::string& host, std::int64_t port) {
    return checkTCP(d, host, port, sharedKey);
  };
  probes.UDP = [sharedKey](const Deadline& d, const std::string& host, std::int64_t port) {
    return checkUDP(d, host, port, sharedKey);
  };
  probes.Trace = traceICMP;
  probes.Resolve = resolveHosts;
  probes.Quality = [sharedKey](const Deadline& d, const srv& target,
                               const std::vector<HopInfo>& hops) {
    // Captures by reference, so rounds must not be called once d, hops or target is gone.
    HopRounds rounds = [&d, &hops, &target](TimePoint until) -> std::vector<QualityHop> {
      // The stream's own address: the first the name resolves to, as the
      // UDP socket takes.
      auto addresses = platform::resolveIPv4(target.Host, d.derive(std::chrono::seconds(5)).when());
      // A failed lookup gives no hop figures but does not stop the measurement itself.
      if (addresses.Err) return {};
      const platform::IPv4Address destination = addresses.Value.front();
      // Each call opens an echo object of its own; an empty TTLProbe tells that opening failed.
      // The address is captured by value, so the maker does not depend on the lookup result.
      TTLProbeMaker makeProbe = [destination]() -> TTLProbe {
        auto opened = platform::openTTLEcho();
        if (opened.Err) return {};
        // Shared ownership lets the returned callable be copied, with the echo object living until
        // the last copy is gone.
        std::shared_ptr<platform::TTLEcho> echo = std::move(opened.Value);
        return [echo, destination](int ttl, Duration timeout) {
          auto answer = echo->echo(destination, ttl, timeout);
          return answer.Err ? std::nullopt : answer.Value;
        };
      };
      return probeHops(hops, until, makeProbe, d.clock());
    };
    return measureQuality(d, target.Host, target.Port, target.Quality, sharedKey, rounds);
  };
  probes.UDPArrivals = [sharedKey](const Deadline& d, const srv& target) {
    return checkUDPArrivals(d, target.Host, target.Port, target.Quality, sharedKey);
  };
  return probes;
}

}  // namespace checker
