// The plain value records that the units hand to one another during a check
// pass, the report writer, the three body readers and the report reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace checker {

// What a server list may ask of the quality measurement: a stream of
// kQualityMinSeconds..kQualityMaxSeconds seconds, one probe every
// kQualityMinIntervalMs..kQualityMaxIntervalMs milliseconds (at most 100
// probes a second, 3 000 in all).
inline constexpr std::int64_t kQualityMinSeconds = 1;
inline constexpr std::int64_t kQualityMaxSeconds = 30;
inline constexpr std::int64_t kQualityMinIntervalMs = 10;
inline constexpr std::int64_t kQualityMaxIntervalMs = 1000;

// An entry's "quality" member. Absent: the entry is checked as it always
// was. Invalid: present but not an object with both integers within bounds;
// the checker treats it as absent, the report service refuses the list.
struct QualityAsk {
  enum class Given { Absent, Valid, Invalid };
  Given State = Given::Absent;
  std::int64_t Seconds = 0;
  std::int64_t IntervalMs = 0;
  bool on() const { return State == Given::Valid; }
  bool operator==(const QualityAsk&) const = default;
};

// One entry of the server list as the report service sends it.
struct ServerEntry {
  std::string Name;
  std::string Host;
  std::vector<std::int64_t> Ports;
  QualityAsk Quality{};
  bool operator==(const ServerEntry&) const = default;
};

// One probe target: an entry with one of its ports.
struct srv {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  QualityAsk Quality{};
  bool operator==(const srv&) const = default;
};

// The outcome of one check or of one attempt of it.
struct ProtoResult {
  bool OK = false;
  std::int64_t Ms = 0;
  std::string Err;
  bool operator==(const ProtoResult&) const = default;
};

// One hop of a traced route.
struct HopInfo {
  std::int64_t TTL = 0;
  std::string IP;
  std::string Host;
  std::int64_t Ms = 0;
  bool Lost = false;
  bool operator==(const HopInfo&) const = default;
};

// The quality stream's round-trip times, in microseconds.
struct QualityRTT {
  std::int64_t Min = 0;
  std::int64_t P50 = 0;
  std::int64_t P95 = 0;
  std::int64_t P99 = 0;
  std::int64_t Max = 0;
  bool operator==(const QualityRTT&) const = default;
};

// One second of the stream: probes sent in it, of them lost (either way or
// not known), and the answered ones' round trips.
struct QualitySecond {
  std::int64_t Sent = 0;
  std::int64_t Lost = 0;
  std::int64_t P50Us = 0;
  std::int64_t MaxUs = 0;
  bool operator==(const QualitySecond&) const = default;
};

// One hop of the traced route probed with TTL-limited echoes over the
// stream's window.
struct QualityHop {
  std::int64_t TTL = 0;
  std::string IP;
  std::int64_t Sent = 0;
  std::int64_t Answered = 0;
  std::int64_t P50Us = 0;
  std::int64_t MaxUs = 0;
  bool operator==(const QualityHop&) const = default;
};

// What the stream measured. Loss is counted by direction from the arrivals
// the responder reported: up (never reached it), down (reached it, the
// answer never came back), unknown (the arrivals could not be learned).
struct QualityStream {
  std::int64_t Sent = 0;
  std::int64_t Answered = 0;
  std::int64_t LostUp = 0;
  std::int64_t LostDown = 0;
  std::int64_t LostUnknown = 0;
  std::optional<QualityRTT> RTT;  // with at least one answer
  // Mean absolute difference of consecutive one-way delays (irtt's IPDV
  // mean), in each direction; with at least two answers in a row.
  std::optional<std::int64_t> JitterUpUs;
  std::optional<std::int64_t> JitterDownUs;
  std::int64_t Reordered = 0;
  std::int64_t Duplicated = 0;
  std::int64_t ScheduleErrorUs = 0;  // p99 of actual minus planned send time
  std::vector<QualitySecond> Series;
  bool operator==(const QualityStream&) const = default;
};

// The target's "quality" member: present only when the list asked for it.
struct QualityReport {
  std::int64_t Seconds = 0;  // what was used: the asked time, or less when cut short
  std::int64_t IntervalMs = 0;
  std::optional<QualityStream> Stream;  // when the stream ran
  std::vector<QualityHop> Hops;
  std::optional<std::int64_t> LossFromTTL;
  std::optional<std::int64_t> UDPArrived;  // UDP failed, TCP passed: requests the responder saw
  std::string Error;                       // why the stream could not run
  bool operator==(const QualityReport&) const = default;
};

// The most a quality member may hold: one series entry per second, and
// the hops of a trace.
inline constexpr std::size_t kMaxQualitySeries = kQualityMaxSeconds;
inline constexpr std::size_t kMaxQualityHops = 64;

// Everything learned about one target.
struct ServerCheck {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  ProtoResult ICMP;
  ProtoResult TCP;
  ProtoResult UDP;
  std::vector<HopInfo> ICMPTrace;
  std::vector<HopInfo> TCPTrace;
  std::vector<HopInfo> UDPTrace;
  std::optional<QualityReport> Quality;  // only when the list asked for it
  bool operator==(const ServerCheck&) const = default;

  // Any of the three checks failed (the summary lists such targets).
  bool failed() const { return !ICMP.OK || !TCP.OK || !UDP.OK; }
};

// The report document of one check pass.
struct Report {
  std::string Timestamp;
  std::string OS;
  std::string Version;
  std::string PlayerIP;
  std::vector<ServerCheck> Servers;
  bool operator==(const Report&) const = default;
};

// The body of the version endpoint.
struct VersionInfo {
  std::string Version;
  bool operator==(const VersionInfo&) const = default;
};

// The answer to a successful report create.
struct ReportReceipt {
  std::string ID;
  std::string Key;
  std::string URL;
  bool operator==(const ReportReceipt&) const = default;
};

// One answer of a hop-name lookup worker.
struct result {
  std::int64_t idx = 0;
  std::string host;
};

// The report template: OS and version set, everything else empty.
Report reportTemplate();

// The report's JSON text: compact, members in field order, empty optional
// members left out, texts escaped so that the bytes are fixed exactly
// (quote, backslash, controls, <, >, &, U+2028, U+2029, invalid UTF-8 as
// \ufffd). Never fails.
std::string writeReport(const Report& report);

// The body readers. Each reads only the first JSON value of body (whatever
// follows is not examined) and reports a failure of the read in Err.
// - The value must be an array of objects (list) or an object (version,
//   receipt); JSON null in its place gives the empty value and no failure.
// - A member fills the field whose JSON key equals its key; failing that, one
//   whose key equals it without regard to ASCII letter case. An exact key
//   wins over a case-insensitive one whatever the order; among members of
//   equal rank the last wins. Other members are skipped.
// - A member whose value is null leaves its field empty; a null element of
//   the list is an entry with every field empty, a null element of "ports"
//   a port 0.
// - A value of the wrong kind (not a text where a text is expected; not an
//   integer written without fraction or exponent within 64 bits where one is
//   expected) fails the read; its field stays empty and every other field is
//   still filled. Only the winning member of a field counts for this.
// - Texts come with their escapes undone; an invalid UTF-8 byte or an escaped
//   surrogate that is not part of a pair becomes U+FFFD.
// - A list entry's "quality" (matched as any key) never fails the read: an
//   object whose "seconds" and "interval_ms" are integers within the bounds
//   above is Valid, anything else Invalid (its other members are skipped).
// - A body that is not well-formed JSON fails and fills nothing, except the
//   receipt: its members completed before the point where the body stops
//   being JSON (a body cut short) keep their values.
// - Bodies over kMaxBodyBytes, or nested deeper than kMaxJSONDepth, fail as
//   if they were not JSON.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr int kMaxJSONDepth = 64;
Result<std::vector<ServerEntry>> readServerList(std::string_view body);
Result<VersionInfo> readVersionInfo(std::string_view body);
Result<ReportReceipt> readReportReceipt(std::string_view body);

// The report reader, for the service that stores what writeReport made. It
// is strict, because what it accepts is stored: body must be exactly one JSON
// object (white space around it only) in valid UTF-8, with every member that
// the writer always writes ("timestamp", "os", "version", "player_ip",
// "servers"; per check "name", "host", "port", "icmp", "tcp", "udp"; per
// result "ok"; per hop "ttl"), each of its kind: keys match exactly, null is
// no value, integers are plain within 64 bits. Members of other keys are
// skipped whatever they hold. Any departure fails the read with an empty
// Report; the size and depth limits are the body readers'.
Result<Report> readReport(std::string_view body);

}  // namespace checker
