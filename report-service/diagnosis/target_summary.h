// The per-target summary rows the storages keep beside each report.
#pragma once

#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace reportsvc {

// The rows for one stored document, in target order. The player is the
// address the report names when it is an IP address, otherwise the address
// that sent it. A document that does not read as a report gives no rows.
std::vector<TargetSummary> summariseTargets(std::string_view reportID, std::int64_t createdMs,
                                            std::string_view document,
                                            std::string_view clientAddress);

}  // namespace reportsvc
