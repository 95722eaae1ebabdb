// The incidents as JSON, the form served at /support/api/incidents.
#pragma once

#include <string>

#include "diagnosis/incidents.h"

namespace reportsvc {

std::string incidentsJSON(const Incidents& incidents);

}  // namespace reportsvc
