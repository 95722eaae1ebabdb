// The layout of a route drawing: the player, the hops in order, the target,
// each placed on a row, grouped into named segments, with the point where
// the route ends marked. The page turns it into inline SVG.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/diagnosis.h"
#include "formats/records.h"

namespace reportsvc {

struct RouteDrawing {
  struct Band {  // a run of rows in one segment
    int Y = 0;
    int Height = 0;
    Segment Where = Segment::Silent;
  };
  struct Link {  // the line from one row to the next
    int Y1 = 0;
    int Y2 = 0;
    bool Cut = false;  // past the point where the route ends
  };
  enum class Mark { None, Ends, EchoDropped, Reached, NotReached, HopLimit, Loop, Slow };
  struct Node {
    int Y = 0;
    std::string TTL;  // empty for the player and the target rows
    std::string Address;
    std::string Name;
    std::string Time;   // empty when no time was read
    std::string Owner;  // "AS64500 Name" from the owner tables; empty when unknown
    Segment Where = Segment::Silent;
    bool Silent = false;
    Mark Marked = Mark::None;
  };
  int Height = 0;
  std::vector<Band> Bands;
  std::vector<Link> Links;
  std::vector<Node> Nodes;
};

// Row centres are kRowTop + i * kRowHeight.
inline constexpr int kRouteRowTop = 22;
inline constexpr int kRouteRowHeight = 28;
// Names longer than this are cut with "…" in the drawing (the table below
// keeps them whole).
inline constexpr std::size_t kRouteNameLength = 48;

// Empty (no nodes) when the verdict has no route.
RouteDrawing drawRoute(const TargetVerdict& verdict, const checker::ServerCheck& check,
                       const std::string& playerIP,
                       const std::optional<IPOwner>& playerOwner = std::nullopt);

// The parts the route back's drawing shares (pages/return_drawing.h).
// The text cut to kRouteNameLength code points, with "…".
std::string shortened(const std::string& text);
// A hop's segment as drawn: a silent hop between two answering hops of one
// segment is drawn inside it.
std::vector<Segment> shownSegments(const std::vector<Segment>& hopSegments);
// Places the drawing's nodes on rows (rows: the segment of each node, as
// drawn), links them, cutting the links past row lastAnswering, and groups
// runs of one segment into bands.
void layOutRows(RouteDrawing& drawing, const std::vector<Segment>& rows, std::size_t lastAnswering);

// The words of a mark, empty for Mark::None.
std::string_view markText(RouteDrawing::Mark mark);

}  // namespace reportsvc
