// The route back drawn like the route there: the game server first, the
// hops the responder's trace found, the player last, in bands by segment,
// where the trace ends marked. Shown beside the player's own route.
#pragma once

#include <string>

#include "diagnosis/return_path.h"
#include "diagnosis/return_routes.h"
#include "formats/records.h"
#include "pages/route_drawing.h"

namespace reportsvc {

// back's hops come placed and owned; path says where the route back
// breaks; playerOwner names the player's row. Empty (no nodes) without any
// hop.
RouteDrawing drawReturnRoute(const TracedReturn& back, const ReturnPath& path,
                             const checker::ServerCheck& check,
                             const std::optional<IPOwner>& playerOwner);

}  // namespace reportsvc
