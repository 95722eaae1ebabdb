/*
 * Refuses a report whose sizes or figures are out of bounds or contradict each other.
 * checkDocumentLimits goes through the targets in order and hands traces and quality data to the
 * helpers, and the first failure ends the check. The helpers take the place as a callable, so its
 * text is built only for a refusal.
 */
#include "http/document_limits.h"

#include <string>
#include <vector>

namespace reportsvc {
namespace {

using checker::Error;
using checker::ErrorKind;

// The texts of a refusal are made only when a limit is crossed: checking a
// document that passes allocates nothing.
template <class Name>
Error textTooLong(const Name& what, const std::string& text) {
  // Counts bytes, not characters, so a name in a multi-byte script reaches the limit with fewer
  // letters.
  if (text.size() <= kMaxNameBytes) return Error::none();
  return Error::make(ErrorKind::BadInput, what() + " is " + std::to_string(text.size()) +
                                              " bytes; at most " + std::to_string(kMaxNameBytes) +
                                              " are allowed");
}

template <class Where>
Error checkTrace(const std::vector<checker::HopInfo>& trace, const Where& where) {
  // The hop count is tested before the loop, so an oversized trace costs no walk over its hops.
  if (trace.size() > kMaxTraceHops)
    return Error::make(ErrorKind::BadInput, where() + " has " + std::to_string(trace.size()) +
                                                " hops; at most " + std::to_string(kMaxTraceHops) +
                                                " are allowed");
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // Hops are numbered from 1 in the message: index 2 reads "hop 3".
    auto hop = [&] { return where() + " hop " + std::to_string(i + 1); };
    if (Error error = textTooLong([&] { return hop() + " address"; }, trace[i].IP)) return error;
    if (Error error = textTooLong([&] { return hop() + " host"; }, trace[i].Host)) return error;
  }
  return Error::none();
}

// The longest time a figure of a target's 60 s can hold, in microseconds.
constexpr std::int64_t kMaxMicroseconds = 60'000'000;
constexpr std::int64_t kMaxProbes = 3072;

template <class Where>
Error refuse(const Where& where, const std::string& what) {
  return Error::make(ErrorKind::BadInput, where() + " quality: " + what);
}

// Both ends are included. When high is below low nothing fits, which the callers use: a negative
// maximum passed as high refuses its median too.
bool within(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

// Sent is checked first because the later checks use it as their upper bound.
template <class Where>
Error checkStream(const checker::QualityStream& stream, const Where& where) {
  if (!within(stream.Sent, 0, kMaxProbes))
    return refuse(where, "sent must be 0.." + std::to_string(kMaxProbes));
  for (std::int64_t count : {stream.Answered, stream.LostUp, stream.LostDown, stream.LostUnknown,
                             stream.Reordered, stream.Duplicated})
    if (!within(count, 0, stream.Sent)) return refuse(where, "a count is outside 0..sent");
  // Reordered and Duplicated stay out of the sum. With 100 sent, 97 answered and one lost each up,
  // down and unknown passes; 96 answered is refused. Each term is at most Sent by now, so the sum
  // cannot overflow.
  if (stream.Answered + stream.LostUp + stream.LostDown + stream.LostUnknown != stream.Sent)
    return refuse(where, "answered and lost do not add up to sent");
  if (!within(stream.ScheduleErrorUs, 0, kMaxMicroseconds))
    return refuse(where, "schedule_error_us is out of range");
  if (stream.RTT) {
    const auto& r = *stream.RTT;
    // Round-trip figures need at least one answer; the reverse is not required, so answers without
    // figures pass.
    if (stream.Answered == 0) return refuse(where, "rtt_us without an answer");
    if (!(0 <= r.Min && r.Min <= r.P50 && r.P50 <= r.P95 && r.P95 <= r.P99 && r.P99 <= r.Max &&
          r.Max <= kMaxMicroseconds))
      return refuse(where, "rtt_us is not in order or out of range");
  }
  // An absent jitter passes; only a present one is range-checked.
  for (const auto& jitter : {stream.JitterUpUs, stream.JitterDownUs})
    if (jitter && !within(*jitter, 0, kMaxMicroseconds))
      return refuse(where, "a jitter is out of range");
  if (stream.Series.size() > checker::kMaxQualitySeries)
    return refuse(where, "series has more entries than seconds a stream may last");
  // The seconds must account for each probe: 100 sent passes with entries of 60 and 40, not 60 and
  // 39. An empty series passes only when Sent is 0.
  std::int64_t seriesSent = 0;
  for (const checker::QualitySecond& second : stream.Series) {
    if (!within(second.Sent, 0, stream.Sent) || !within(second.Lost, 0, second.Sent) ||
        !within(second.P50Us, 0, second.MaxUs) || second.MaxUs > kMaxMicroseconds)
      return refuse(where, "a series entry is inconsistent");
    seriesSent += second.Sent;
  }
  if (seriesSent != stream.Sent) return refuse(where, "the series does not add up to sent");
  return Error::none();
}

// Stream, LossFromTTL and UDPArrived are optional and checked only when present, while Seconds and
// IntervalMs must be in range in any case.
template <class Where>
Error checkQuality(const checker::QualityReport& quality, const Where& where) {
  if (!within(quality.Seconds, 0, checker::kQualityMaxSeconds))
    return refuse(where, "seconds is out of range");
  if (!within(quality.IntervalMs, checker::kQualityMinIntervalMs, checker::kQualityMaxIntervalMs))
    return refuse(where, "interval_ms is out of range");
  if (quality.Stream)
    if (Error error = checkStream(*quality.Stream, where)) return error;
  if (quality.Hops.size() > checker::kMaxQualityHops)
    return refuse(where,
                  "hops has more than " + std::to_string(checker::kMaxQualityHops) + " entries");
  // Starting at 0 makes 1 the lowest TTL accepted. TTLs must rise strictly but may skip: 1, 3, 4
  // passes, 1, 3, 3 does not.
  std::int64_t lastTTL = 0;
  bool lossHopListed = false;
  for (const checker::QualityHop& hop : quality.Hops) {
    if (hop.TTL <= lastTTL || hop.TTL > static_cast<std::int64_t>(checker::kMaxQualityHops))
      return refuse(where, "hops are not in TTL order");
    lastTTL = hop.TTL;
    if (Error error = textTooLong([&] { return where() + " quality hop address"; }, hop.IP))
      return error;
    if (!within(hop.Sent, 0, kMaxProbes) || !within(hop.Answered, 0, hop.Sent) ||
        !within(hop.P50Us, 0, hop.MaxUs) || hop.MaxUs > kMaxMicroseconds)
      return refuse(where, "a hop is inconsistent");
    // Stays true once a hop has matched, so later hops cannot undo it.
    lossHopListed = lossHopListed || (quality.LossFromTTL && *quality.LossFromTTL == hop.TTL);
  }
  // A loss TTL with an empty hop list is refused here as well.
  if (quality.LossFromTTL && !lossHopListed) return refuse(where, "loss_from_ttl names no hop");
  // Compared with kMaxProbes rather than the stream's Sent, since this count may come without a
  // stream.
  if (quality.UDPArrived && !within(*quality.UDPArrived, 0, kMaxProbes))
    return refuse(where, "udp_arrived is out of range");
  return textTooLong([&] { return where() + " quality error"; }, quality.Error);
}

}  // namespace

Error checkDocumentLimits(const checker::Report& report, std::int64_t maxTargets) {
  // The cast keeps the comparison signed; otherwise a negative maxTargets would turn into a huge
  // limit.
  if (static_cast<std::int64_t>(report.Servers.size()) > maxTargets)
    return Error::make(ErrorKind::BadInput,
                       "the report has " + std::to_string(report.Servers.size()) +
                           " targets; at most " + std::to_string(maxTargets) + " are allowed");
  if (Error error = textTooLong([] { return std::string("player_ip"); }, report.PlayerIP))
    return error;
  for (std::size_t n = 0; n < report.Servers.size(); ++n) {
    const checker::ServerCheck& check = report.Servers[n];
    // The suffix brings its own leading space, and quality passes an empty one because its
    // messages add " quality" themselves. A long address in the second target reads "target 2 ICMP
    // trace hop 3 address is 300 bytes; at most 255 are allowed".
    auto where = [&](const char* what) { return "target " + std::to_string(n + 1) + what; };
    if (Error error = textTooLong([&] { return where(" name"); }, check.Name)) return error;
    if (Error error = textTooLong([&] { return where(" host"); }, check.Host)) return error;
    if (Error error = checkTrace(check.ICMPTrace, [&] { return where(" ICMP trace"); }))
      return error;
    if (Error error = checkTrace(check.TCPTrace, [&] { return where(" TCP trace"); })) return error;
    if (Error error = checkTrace(check.UDPTrace, [&] { return where(" UDP trace"); })) return error;
    if (check.Quality)
      if (Error error = checkQuality(*check.Quality, [&] { return where(""); })) return error;
  }
  return Error::none();
}

}  // namespace reportsvc
