// The plain value records that the units hand to one another during a check
// pass, the report writer and the three body readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace checker {

// One entry of the server list as the report service sends it.
struct ServerEntry {
  std::string Name;
  std::string Host;
  std::vector<std::int64_t> Ports;
  bool operator==(const ServerEntry&) const = default;
};

// One probe target: an entry with one of its ports.
struct srv {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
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

// The body readers. Each reads only the first JSON value of body, fills what
// it can and reports a failure of the read in Err (the value then holds every
// field that could still be filled; for a body that is not JSON at all,
// nothing). A JSON null gives the empty value and no failure. Bodies over
// kMaxBodyBytes, or nested deeper than kMaxJSONDepth, fail.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr int kMaxJSONDepth = 64;
Result<std::vector<ServerEntry>> readServerList(std::string_view body);
Result<VersionInfo> readVersionInfo(std::string_view body);
Result<ReportReceipt> readReportReceipt(std::string_view body);

}  // namespace checker
