// A responder's answer to a return-trace request reaches the report service
// from the network, and its JSON is stored and read back for every view of
// the report. Any bytes as an answer are refused or give back exactly the
// JSON the MAC covers; any JSON under a holding MAC reads into at most 64
// hops with TTLs of 1-255 and no more lost probes than sent, and the two
// directions are read together without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnosis/return_routes.h"
#include "formats/trace_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string key(32, 'k');
  checker::protocol::TraceRequest request;
  request.Timestamp = 1'700'000'000;
  request.Nonce = std::string(32, 'a');
  request.Target = 0xCB007114;  // 203.0.113.20
  request.MaxHops = 30;
  request.Probes = 3;

  // As bytes off the wire: refused unless it carries this request's MAC.
  auto raw = checker::protocol::readTraceAnswer(key, request, input);
  if (!raw.Err) __builtin_trap();

  // As an answer the responder signed: the JSON comes back as it went (a
  // line the responder writes is JSON, never its refusal word).
  std::string json(input.substr(0, checker::protocol::kMaxTraceAnswer));
  std::erase(json, '\n');
  if (json.rfind("REFUSED ", 0) != 0) {
    auto signedAnswer = checker::protocol::readTraceAnswer(
        key, request, checker::protocol::traceAnswer(key, request, json));
    if (signedAnswer.Err || signedAnswer.Value != json) __builtin_trap();
  }

  const reportsvc::TracedReturn traced = reportsvc::readStoredReturnRoute(
      {"R", "192.0.2.10", 27015, "203.0.113.20", 1'700'000'000'000, json, ""});
  if (traced.Hops.size() > 64) __builtin_trap();
  for (const reportsvc::ReturnHop& hop : traced.Hops) {
    if (hop.TTL < 1 || hop.TTL > 255 || hop.Lost < 0 || hop.Lost > hop.Probes) __builtin_trap();
    if (hop.IP.empty() && hop.Ms) __builtin_trap();
  }
  if (traced.Ends.empty() || traced.Ends.size() > 16) __builtin_trap();

  reportsvc::TargetVerdict forward;
  forward.End = reportsvc::RouteEnd::Target;
  reportsvc::ReturnFacts facts;
  facts.PlayerAddress = "203.0.113.20";
  const reportsvc::ReturnPath path =
      reportsvc::readReturnPath(forward, reportsvc::asReturnRoute(traced), facts);
  if (path.Text.empty()) __builtin_trap();
  return 0;
}
