// The per-target summary rows the storages keep beside each report.
#pragma once

#include <vector>

#include "formats/records.h"
#include "storage/storage.h"

namespace reportsvc {

// The rows for one report, in target order, for create and update to write.
// The player is left empty, so the storage writes the address that created
// the report: what a report claims about its sender never makes a player.
std::vector<TargetSummary> summariseTargets(const checker::Report& report);

}  // namespace reportsvc
