// The support exports as CSV: the report list (the same rows as its page
// and JSON) and the incident window (a row per target, then a row per hop
// where failing routes end). Every text in them is written inert
// (csv_export.h).
#pragma once

#include <string>
#include <vector>

#include "diagnosis/incidents.h"
#include "formats/records.h"
#include "pages/pages.h"

namespace reportsvc {

std::string supportReportsCSV(const std::vector<ReportListing>& rows, const std::string& urlBase);

// servers: the server list, for the targets' names.
std::string incidentsCSV(const Incidents& incidents,
                         const std::vector<checker::ServerEntry>& servers);

}  // namespace reportsvc
