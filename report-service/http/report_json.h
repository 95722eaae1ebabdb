// One stored report as JSON for support tools, the form served at
// /support/api/reports/<ID>: the document as the checker sent it, the
// receipt times, the player's network and the verdict of every target.
#pragma once

#include <string>

#include "base/error.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/return_routes.h"
#include "storage/storage.h"

namespace reportsvc {

// report is the stored document as read, diagnosis its verdicts, returns
// per target its return route and what both directions say (none: every
// verdict's route back reads "not_traced"). The
// document's JSON is read again and written back member by member; it was
// checked when it was stored, so failing here is the store's fault.
checker::Result<std::string> supportReportJSON(const StoredReport& stored,
                                               const checker::Report& report,
                                               const ReportDiagnosis& diagnosis,
                                               const std::vector<TargetReturn>& returns = {});

}  // namespace reportsvc
