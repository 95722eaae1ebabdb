// The most expensive report document the service accepts: as many targets
// as fit in a body of the given size, each with three traces of the most
// hops allowed, all of them silent (the smallest hop in bytes, so the most
// hops per body; silent runs were once the slow case of the route drawing).
#pragma once

#include <cstddef>
#include <string>

#include "formats/records.h"
#include "http/document_limits.h"

namespace bench {

inline checker::ServerCheck silentTarget(int n) {
  checker::ServerCheck check;
  check.Name = "Game " + std::to_string(n);
  check.Host = "203.0.113." + std::to_string(n % 250);
  check.Port = 27015;
  check.ICMP = {false, 0, "timeout"};
  check.TCP = check.UDP = {false, 0, "skipped"};
  for (std::size_t h = 0; h < reportsvc::kMaxTraceHops; ++h) {
    checker::HopInfo hop;
    hop.TTL = static_cast<std::int64_t>(h + 1);
    hop.Lost = true;
    check.ICMPTrace.push_back(hop);
  }
  check.TCPTrace = check.UDPTrace = check.ICMPTrace;
  return check;
}

// The document with the most such targets whose text fits in bodyBytes;
// targets is set to their number.
inline std::string largestDocument(std::size_t bodyBytes, std::size_t& targets) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "198.51.100.7";
  std::string fits = checker::writeReport(report);
  // One target's share of the text, to jump close to the size.
  report.Servers.push_back(silentTarget(0));
  const std::size_t each = checker::writeReport(report).size() - fits.size();
  report.Servers.clear();
  for (std::size_t n = 0; n + 1 < bodyBytes / each; ++n)
    report.Servers.push_back(silentTarget(static_cast<int>(n)));
  while (true) {
    report.Servers.push_back(silentTarget(static_cast<int>(report.Servers.size())));
    std::string text = checker::writeReport(report);
    if (text.size() > bodyBytes) break;
    fits = std::move(text);
  }
  targets = report.Servers.size() - 1;
  return fits;
}

}  // namespace bench
