// The plain text support sends to the player's provider or a transit
// network's operations centre: the report's time in UTC, then per failing
// target its verdict in one line of English and one of Russian, the checks,
// and the route as mtr prints it (hop, address, name, owner, reply time)
// with where it breaks. The player's address only when asked for, and never
// what other players' reports say.
#pragma once

#include <string>

#include "diagnosis/diagnosis.h"
#include "formats/records.h"

namespace reportsvc {

struct ISPSummaryOptions {
  std::string ReportID;
  // The report's link is left out on purpose: its page shows the player's
  // address to whoever holds it.
  bool WithPlayerAddress = false;
};

std::string ispSummary(const checker::Report& report, const ReportDiagnosis& diagnosis,
                       const ISPSummaryOptions& options);

// "2026-03-14 09:26:53 UTC" of a checker timestamp with its offset
// ("2026-03-14T12:26:53+03:00"); empty when it does not read as one.
std::string timestampInUTC(std::string_view timestamp);

}  // namespace reportsvc
