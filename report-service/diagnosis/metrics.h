// GET /metrics: the Prometheus text format, so a provider can alert from the
// monitoring it already runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/incidents.h"
#include "formats/records.h"
#include "storage/storage.h"

namespace reportsvc {

// The incidents of the window (window.WindowMs) that ends at nowMs, read
// from the storage: only window.Servers count, grouped by window.Owners
// where it is set.
Result<Incidents> currentIncidents(Storage& storage, const IncidentSettings& window,
                                   std::int64_t nowMs);

// At most this many likely-incident hops are exported.
inline constexpr std::size_t kMetricsHops = 10;

// Reports received since start (a counter), and for the window: reports and
// failures per target and check, and the likely-incident hops. Only targets
// on the server list get series, so the label sets stay bounded by it.
std::string metricsText(std::int64_t reportsReceived, const Incidents& incidents,
                        const std::vector<checker::ServerEntry>& servers);

}  // namespace reportsvc
