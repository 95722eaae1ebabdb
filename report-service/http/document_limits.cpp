/*
 * Walks a report from its target count down to the texts of single hops and returns the first
 * limit crossed. checkDocumentLimits covers the report and its targets, checkTrace one trace, and
 * textTooLong one text. The place names travel down as callables, each wrapping the one above it,
 * so a refusal can spell out the full path to the offending text.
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
  // The limit itself passes: 255 bytes are accepted, 256 are refused. Bytes are counted, not
  // characters, so a UTF-8 text may reach it with fewer letters.
  if (text.size() <= kMaxNameBytes) return Error::none();
  return Error::make(ErrorKind::BadInput, what() + " is " + std::to_string(text.size()) +
                                              " bytes; at most " + std::to_string(kMaxNameBytes) +
                                              " are allowed");
}

template <class Where>
Error checkTrace(const std::vector<checker::HopInfo>& trace, const Where& where) {
  // The hop count comes first, so the loop below runs at most kMaxTraceHops times.
  if (trace.size() > kMaxTraceHops)
    return Error::make(ErrorKind::BadInput, where() + " has " + std::to_string(trace.size()) +
                                                " hops; at most " + std::to_string(kMaxTraceHops) +
                                                " are allowed");
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // Positions are counted from 1 in messages: the third hop of the second target's TCP trace
    // reads "target 2 TCP trace hop 3".
    auto hop = [&] { return where() + " hop " + std::to_string(i + 1); };
    if (Error error = textTooLong([&] { return hop() + " address"; }, trace[i].IP)) return error;
    if (Error error = textTooLong([&] { return hop() + " host"; }, trace[i].Host)) return error;
  }
  return Error::none();
}

}  // namespace

Error checkDocumentLimits(const checker::Report& report, std::int64_t maxTargets) {
  // The size is made signed to match maxTargets; compared as unsigned, a negative maximum would
  // turn into a huge one.
  if (static_cast<std::int64_t>(report.Servers.size()) > maxTargets)
    return Error::make(ErrorKind::BadInput,
                       "the report has " + std::to_string(report.Servers.size()) +
                           " targets; at most " + std::to_string(maxTargets) + " are allowed");
  // The name is wrapped in a std::string because textTooLong appends to it with +, which two plain
  // literals do not support.
  if (Error error = textTooLong([] { return std::string("player_ip"); }, report.PlayerIP))
    return error;
  for (std::size_t n = 0; n < report.Servers.size(); ++n) {
    const checker::ServerCheck& check = report.Servers[n];
    auto where = [&](const char* what) { return "target " + std::to_string(n + 1) + what; };
    if (Error error = textTooLong([&] { return where(" name"); }, check.Name)) return error;
    if (Error error = textTooLong([&] { return where(" host"); }, check.Host)) return error;
    if (Error error = checkTrace(check.ICMPTrace, [&] { return where(" ICMP trace"); }))
      return error;
    if (Error error = checkTrace(check.TCPTrace, [&] { return where(" TCP trace"); })) return error;
    if (Error error = checkTrace(check.UDPTrace, [&] { return where(" UDP trace"); })) return error;
  }
  return Error::none();
}

}  // namespace reportsvc
