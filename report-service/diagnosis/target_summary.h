// The per-target summary rows the storages keep beside each report.
#pragma once

#include <vector>

#include "records.h"
#include "storage/storage.h"

namespace reportsvc {

// The rows for one report, in target order, for create and update to write.
// The player is the address the report names when it is an IP address;
// otherwise it is left empty and the storage writes the address that created
// the report.
std::vector<TargetSummary> summariseTargets(const checker::Report& report);

}  // namespace reportsvc
