// A report's stored return traces read back per target, each beside the
// reading of both directions together (return_path.h): what the support
// JSON and the report page show of the route back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/ip_owners.h"
#include "diagnosis/return_path.h"
#include "formats/records.h"
#include "storage/storage.h"

namespace reportsvc {

// One hop of a return trace, from the target's end towards the player.
struct ReturnHop {
  std::int64_t TTL = 0;
  std::string IP;                  // empty when no probe was answered
  std::optional<std::int64_t> Ms;  // the best reply, whole ms; none when all were lost
  std::int64_t Probes = 0;         // sent
  std::int64_t Lost = 0;           // of them, unanswered
  std::optional<IPOwner> Owner;    // when the owner tables know the address
  Segment Where = Segment::Silent;
};

// A stored return trace as read.
struct TracedReturn {
  std::string Host;
  std::int64_t Port = 0;
  std::string Address;  // the player's address the trace went to
  std::int64_t TracedMs = 0;
  std::vector<ReturnHop> Hops;
  // "reached", "silent", "hop_limit", "deadline", "truncated" as the
  // responder said, or "error" when no trace came (Error says why).
  std::string Ends;
  std::string Error;
};

// Per target of a report, in its order: the return trace, when one is
// stored, and what both directions read together say.
struct TargetReturn {
  std::optional<TracedReturn> Route;
  ReturnPath Path;
};

// Reads a stored row; a trace that does not read is an "error" route.
TracedReturn readStoredReturnRoute(const StoredReturnRoute& stored);

// The route as the reading of both directions takes it.
ReturnRoute asReturnRoute(const TracedReturn& traced);

// Pairs the stored routes with the report's targets (by host and port) and
// reads each beside its verdict; owners and segments come from facts.
std::vector<TargetReturn> returnPathsOf(const checker::Report& report,
                                        const ReportDiagnosis& diagnosis,
                                        const std::vector<StoredReturnRoute>& stored,
                                        const NetworkFacts& facts);

// The same, the routes read from the storage.
checker::Result<std::vector<TargetReturn>> readReturnPaths(Storage& storage,
                                                           const StoredReport& shown,
                                                           const checker::Report& report,
                                                           const ReportDiagnosis& diagnosis,
                                                           const NetworkFacts& facts);

}  // namespace reportsvc
