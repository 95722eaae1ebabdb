// Where reports live: one small interface with SQLite (embedded default) and
// PostgreSQL (several instances behind a load balancer) behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reportsvc {

using checker::Error;
using checker::ErrorKind;
using checker::Result;

// A report as stored. Document is the JSON text exactly as the checker sent
// it; it was validated before it was stored.
struct StoredReport {
  std::string ID;     // 8 characters, read aloud to support
  std::string Token;  // the link token: /r/<Token>
  std::string Document;
  std::string ClientAddress;   // the address that created it
  std::int64_t CreatedMs = 0;  // Unix time in milliseconds
  std::int64_t UpdatedMs = 0;
};

// One target of a stored report, kept in a small table beside the report
// for the incident queries and written in the same transaction as its
// document. The caller computes them from the document (diagnosis/
// target_summary.h) and hands them to create and update, which write them as
// given; ReportID and CreatedMs are then taken from the report, and an empty
// Player stands for the address that created the report.
struct TargetSummary {
  std::string ReportID;
  std::int64_t CreatedMs = 0;
  std::string Host;
  std::int64_t Port = 0;
  std::string Player;  // the player's address
  bool ICMPOK = false;
  bool TCPOK = false;
  bool UDPOK = false;
  std::string EndIP;  // the last hop of the route that answered; empty without one
  std::string EndHost;
  // Whether each check ran: a port check skipped because ICMP failed, or a
  // check the deadline cut off before it began, says nothing either way.
  bool ICMPRan = true;
  bool TCPRan = true;
  bool UDPRan = true;
  // The public addresses that answered on the route, in route order, each
  // once: the hops the player's route passed.
  std::vector<std::string> RouteHops;
  // The quality verdict's kind key ("loss_up", "delay", ...; diagnosis/
  // quality_verdict.h), empty when the target had no quality measurement,
  // and the hop address where a counted loss begins, empty without one.
  std::string QualityKind;
  std::string LossFromIP;
  bool operator==(const TargetSummary&) const = default;
};

// A report to create. The update key is never stored: only its SHA-256 as
// 64 lower-case hex digits.
struct NewReport {
  std::string ID;
  std::string KeyHash;
  std::string Token;
  std::string Document;
  std::string ClientAddress;
  std::string ClientNetwork;  // the network of ClientAddress, for the support search
  std::int64_t CreatedMs = 0;
  std::vector<TargetSummary> Targets;  // written with the report
};

// What the support list looks reports up by; an empty or zero field is no
// filter. Every field is a bound parameter of an indexed query.
struct ReportSearch {
  std::string ID;               // exactly this report
  std::string ClientAddress;    // the address that created it
  std::string ClientNetwork;    // the network it came from (NewReport::ClientNetwork)
  std::string TargetHost;       // a report that checked this host ...
  std::int64_t TargetPort = 0;  // ... on this port (0: any)
  std::int64_t FromMs = 0;      // created at or after
  std::int64_t ToMs = 0;        // created before (0: no end)
  bool FailingOnly = false;     // some check of some target ran and failed
  std::int64_t Offset = 0;      // reports to skip, newest first
  std::int64_t Limit = 50;
  // Some target's quality verdict is one of these kinds (TargetSummary::
  // QualityKind); that target's, when TargetHost is set. Empty: no filter.
  std::vector<std::string> QualityKinds;
};

// A trace from a target's responder back to the player, stored beside the
// report it was asked for: the client address the service saw the report
// come from, never an address the document names.
struct StoredReturnRoute {
  std::string ReportID;
  std::string Host;  // the target, as the report names it
  std::int64_t Port = 0;
  std::string Address;  // where the trace went
  std::int64_t TracedMs = 0;
  // The responder's answer, its JSON as it came (MAC checked); empty when
  // no trace came back, and Error then says why.
  std::string Trace;
  std::string Error;
  bool operator==(const StoredReturnRoute&) const = default;
};

enum class CreateOutcome {
  Created,
  Duplicate,  // the ID, token or key hash is taken already: nothing written, draw again
};

// Every call is whole in one transaction (which a storage may share among
// calls made at the same moment) and is safe to make from several threads at
// once. Errors are storage failures (unreachable, disk full), never "not
// found", which is an empty optional or false.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual Result<CreateOutcome> create(const NewReport& report) = 0;

  // Replaces the document and the target summaries of the report whose key
  // hash this is; false when no report has it. A concurrent reader sees the
  // old or the new document, never a mix, and a crash leaves one of them
  // whole.
  virtual Result<bool> update(std::string_view keyHash, std::string_view document,
                              std::int64_t nowMs, std::span<const TargetSummary> targets) = 0;

  virtual Result<std::optional<StoredReport>> findByToken(std::string_view token) = 0;
  virtual Result<std::optional<StoredReport>> findByID(std::string_view id) = 0;

  // The newest reports by creation time, newest first, at most limit.
  virtual Result<std::vector<StoredReport>> latest(std::size_t limit) = 0;

  // The reports that match every filter, newest first.
  virtual Result<std::vector<StoredReport>> search(const ReportSearch& search) = 0;

  // The target summaries of the reports created at or after sinceMs, by an
  // index on the creation time, so the cost follows the window.
  virtual Result<std::vector<TargetSummary>> targetsCreatedSince(std::int64_t sinceMs) = 0;
  // The same for one target, by the index on target and creation time, so
  // the cost follows that target's reports in the window, not everyone's.
  virtual Result<std::vector<TargetSummary>> targetCreatedSince(std::string_view host,
                                                                std::int64_t port,
                                                                std::int64_t sinceMs) = 0;
  // Those rows with only what the comparison across players reads (report,
  // creation time, target, player, the checks' outcomes and the quality
  // kind and where its loss begins); EndIP, EndHost
  // and RouteHops stay empty. A page view reads these for each failing
  // target, so it skips the routes it would not look at.
  virtual Result<std::vector<TargetSummary>> targetOutcomesSince(std::string_view host,
                                                                 std::int64_t port,
                                                                 std::int64_t sinceMs) = 0;

  // Deletes the reports created before cutoffMs, with their return routes
  // and the return-trace claims that ended before it; gives how many
  // reports went.
  virtual Result<std::int64_t> deleteCreatedBefore(std::int64_t cutoffMs) = 0;

  // The ID of the report whose key hash this is; empty when none has it.
  virtual Result<std::string> reportIDOfKey(std::string_view keyHash) = 0;

  // Takes the right to ask for one return trace to a player network from a
  // target until untilMs, unless another call (of any instance) holds it
  // past nowMs: atomic in the database, so of several callers one gets it.
  virtual Result<bool> claimReturnTrace(std::string_view network, std::string_view host,
                                        std::int64_t port, std::int64_t nowMs,
                                        std::int64_t untilMs) = 0;
  // Stores a return route beside its report, replacing the one of the same
  // report and target; false when the report is gone.
  virtual Result<bool> storeReturnRoute(const StoredReturnRoute& route) = 0;
  // The return routes of a report, by target.
  virtual Result<std::vector<StoredReturnRoute>> returnRoutes(std::string_view reportID) = 0;

  // The storage answers (for the load balancer's health check).
  virtual Error ping() = 0;
};

// Database connections a storage keeps at most when not told.
constexpr std::size_t kDefaultStorageConnections = 8;

// "sqlite:PATH", or a "postgresql://" or "postgres://" URL. Brings the schema
// up to date first (storage/schema.h). connections bounds the PostgreSQL
// connections, and is the number of SQLite's read connections (it writes
// through one more): as many as threads that call the storage at once, so
// none waits for a connection while the server could work. A SQLite reader
// costs a file handle and its page cache, which fills only with what it reads.
Result<std::unique_ptr<Storage>> openStorage(std::string_view databaseURL,
                                             std::size_t connections = kDefaultStorageConnections);

Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path);
Result<std::unique_ptr<Storage>> openPostgresStorage(
    const std::string& url, std::size_t connections = kDefaultStorageConnections);

}  // namespace reportsvc
