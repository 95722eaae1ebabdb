// The route back drawn like the route there: the game server first, the
// hops the responder's trace found, the player last, in bands by segment,
// where the trace ends marked. Shown beside the player's own route.
#pragma once

#include <string>

#include "diagnosis/return_path.h"
#include "formats/records.h"
#include "pages/route_drawing.h"

namespace reportsvc {

// facts place each answering hop and name its owner; path says where the
// route back breaks. Empty (no nodes) without any hop.
RouteDrawing drawReturnRoute(const ReturnRoute& back, const ReturnPath& path,
                             const ReturnFacts& facts, const checker::ServerCheck& check);

}  // namespace reportsvc
