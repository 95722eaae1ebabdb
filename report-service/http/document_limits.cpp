#include "http/document_limits.h"

#include <string>
#include <vector>

namespace reportsvc {
namespace {

using checker::Error;

Error textTooLong(const std::string& what, const std::string& text) {
  if (text.size() <= kMaxNameBytes) return Error::none();
  return Error::make(what + " is " + std::to_string(text.size()) + " bytes; at most " +
                     std::to_string(kMaxNameBytes) + " are allowed");
}

Error checkTrace(const std::vector<checker::HopInfo>& trace, const std::string& where) {
  if (trace.size() > kMaxTraceHops)
    return Error::make(where + " has " + std::to_string(trace.size()) + " hops; at most " +
                       std::to_string(kMaxTraceHops) + " are allowed");
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::string hop = where + " hop " + std::to_string(i + 1);
    if (Error error = textTooLong(hop + " address", trace[i].IP)) return error;
    if (Error error = textTooLong(hop + " host", trace[i].Host)) return error;
  }
  return Error::none();
}

}  // namespace

Error checkDocumentLimits(const checker::Report& report, std::int64_t maxTargets) {
  if (static_cast<std::int64_t>(report.Servers.size()) > maxTargets)
    return Error::make("the report has " + std::to_string(report.Servers.size()) +
                       " targets; at most " + std::to_string(maxTargets) + " are allowed");
  if (Error error = textTooLong("player_ip", report.PlayerIP)) return error;
  for (std::size_t n = 0; n < report.Servers.size(); ++n) {
    const checker::ServerCheck& check = report.Servers[n];
    const std::string where = "target " + std::to_string(n + 1);
    if (Error error = textTooLong(where + " name", check.Name)) return error;
    if (Error error = textTooLong(where + " host", check.Host)) return error;
    if (Error error = checkTrace(check.ICMPTrace, where + " ICMP trace")) return error;
    if (Error error = checkTrace(check.TCPTrace, where + " TCP trace")) return error;
    if (Error error = checkTrace(check.UDPTrace, where + " UDP trace")) return error;
  }
  return Error::none();
}

}  // namespace reportsvc
