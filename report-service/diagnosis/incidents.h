// Incidents across reports: over a window of time, per target the share of
// failing checks and the hops where the routes of failing reports end,
// counted by distinct player. A pure function of the stored summaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace reportsvc {

struct IncidentSettings {
  std::int64_t WindowMs = 60 * 60 * 1000;
  // A hop where the routes of at least this many distinct players end is a
  // likely incident.
  std::int64_t MinPlayers = 5;
};

struct EndHop {
  std::string IP;
  std::string Host;          // the name last seen for it
  std::int64_t Players = 0;  // distinct players whose failing routes end here
  std::int64_t Reports = 0;
  bool Likely = false;
};

struct TargetIncidents {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t Reports = 0;
  std::int64_t Players = 0;
  std::int64_t ICMPFailed = 0;  // reports whose check failed
  std::int64_t TCPFailed = 0;
  std::int64_t UDPFailed = 0;
  std::int64_t FailingPlayers = 0;  // players with a failing report
  // Fails for most of its players while its responder answers others.
  bool FailingForMost = false;
  std::vector<EndHop> EndHops;  // most players first
};

struct Incidents {
  std::int64_t FromMs = 0;
  std::int64_t ToMs = 0;
  std::int64_t Reports = 0;  // distinct reports in the window
  std::int64_t MinPlayers = 0;
  std::vector<EndHop> Hops;              // over all targets, most players first
  std::vector<TargetIncidents> Targets;  // the most failing players first
};

// rows: the summaries of the window (older rows are ignored all the same).
Incidents findIncidents(const std::vector<TargetSummary>& rows, std::int64_t nowMs,
                        const IncidentSettings& settings);

}  // namespace reportsvc
