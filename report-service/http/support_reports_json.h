// The support list as JSON, the form served at /support/api/reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pages/pages.h"

namespace reportsvc {

// rows: one page of the list, newest first; urlBase: the public address
// the report links start with.
std::string supportReportsJSON(const std::vector<ReportListing>& rows, std::int64_t page,
                               std::int64_t perPage, bool more, const std::string& urlBase);

}  // namespace reportsvc
