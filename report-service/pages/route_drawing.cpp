/*
 * Builds the picture of a player's route as plain numbers and texts that a page can draw.
 * drawRoute fills Nodes from top to bottom and, in step with them, a list of row segments;
 * layOutRows then works out positions, links, bands and height from the two. Silent hops lead a
 * double life: the node stays silent, while its row may take the segment of its neighbours through
 * shownSegments. Nodes and rows must therefore grow together, one entry each per row. The helpers
 * outside the unnamed namespaces also serve the drawing of the route back.
 */
#include "pages/route_drawing.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "diagnosis/reply_time.h"

namespace reportsvc {
namespace {
using Drawing = RouteDrawing;
}  // namespace

// The result holds at most kRouteNameLength code points with the ellipsis counted in: a name of 60
// ASCII letters keeps its first 47 and gets "…" as the 48th.
std::string shortened(const std::string& text) {
  // No more code points than bytes: most names need no count.
  if (text.size() <= kRouteNameLength || checker::codePointCount(text) <= kRouteNameLength)
    return text;
  // Cut before the first byte of code point number kRouteNameLength.
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others count as a new
    // code point. The && leaves points alone on continuation bytes, and the cut therefore never
    // splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && points++ == kRouteNameLength - 1)
      return text.substr(0, i) + "…";
  }
  return text;
}

namespace {

Drawing::Mark endMark(Finding what) {
  switch (what) {
    case Finding::RouteEnds:
      return Drawing::Mark::Ends;
    case Finding::EchoDropped:
      return Drawing::Mark::EchoDropped;
    case Finding::HopLimit:
      return Drawing::Mark::HopLimit;
    case Finding::NoRoute:
    case Finding::RoutingLoop:  // its routers are marked instead
      return Drawing::Mark::None;
    default:
      return Drawing::Mark::Reached;
  }
}

}  // namespace

// A silent hop between two answering hops of one segment is drawn inside
// that segment; elsewhere it stands in a grey band of its own. Each run of
// silent hops is looked at once, so the work is linear in the hops.
std::vector<Segment> shownSegments(const std::vector<Segment>& at) {
  // Comparisons read the untouched input and only the copy is filled, so a run that was filled in
  // cannot influence the next one.
  std::vector<Segment> shown = at;
  for (std::size_t begin = 0; begin < at.size();) {
    if (at[begin] != Segment::Silent) {
      ++begin;
      continue;
    }
    std::size_t end = begin;
    while (end < at.size() && at[end] == Segment::Silent) ++end;
    // A run at either end of the list has one neighbour at most and stays silent. Between two hops
    // of segment A, two silent ones become A; between A and B they stay as they are.
    if (begin > 0 && end < at.size() && at[begin - 1] == at[end])
      std::fill(shown.begin() + static_cast<std::ptrdiff_t>(begin),
                shown.begin() + static_cast<std::ptrdiff_t>(end), at[end]);
    begin = end;
  }
  return shown;
}

std::string_view markText(RouteDrawing::Mark mark) {
  switch (mark) {
    case Drawing::Mark::None:
      return {};
    case Drawing::Mark::Ends:
      return "✗ последний ответ: дальше тишина";
    case Drawing::Mark::EchoDropped:
      return "✗ отвечает на трассировку, но не на ICMP-эхо";
    case Drawing::Mark::Reached:
      return "конец маршрута";
    case Drawing::Mark::NotReached:
      return "✗ не достигнут";
    case Drawing::Mark::HopLimit:
      return "последний хоп трассировки: маршрут длиннее, это не обрыв";
    case Drawing::Mark::Loop:
      return "✗ петля: пакеты ходят по кругу";
    case Drawing::Mark::Slow:
      return "здесь появляется задержка";
  }
  return {};
}

// Expects empty Links and Bands, since it appends to both, and one entry in rows per node. With
// lastAnswering 2 and five rows, the links into rows 3 and 4 are cut; with 0 every link is.
void layOutRows(RouteDrawing& drawing, const std::vector<Segment>& rows,
                std::size_t lastAnswering) {
  for (std::size_t r = 0; r < drawing.Nodes.size(); ++r) {
    drawing.Nodes[r].Y = kRouteRowTop + static_cast<int>(r) * kRouteRowHeight;
    if (r == 0) continue;
    drawing.Links.push_back({drawing.Nodes[r - 1].Y, drawing.Nodes[r].Y, r > lastAnswering});
  }
  for (std::size_t r = 0; r < rows.size();) {
    std::size_t end = r;
    while (end + 1 < rows.size() && rows[end + 1] == rows[r]) ++end;
    // Each band stops one unit short of the row's edge on both sides, which leaves a gap of two
    // between neighbours: row 0 has its centre at 22 and its band from 9 to 35, and a new band on
    // row 1 starts at 37.
    const int top = drawing.Nodes[r].Y - kRouteRowHeight / 2 + 1;
    const int bottom = drawing.Nodes[end].Y + kRouteRowHeight / 2 - 1;
    drawing.Bands.push_back({top, bottom - top, rows[r]});
    r = end + 1;
  }
  // Three nodes give 22 + 3 * 28 - 8 = 98, while the last band ends at 91.
  drawing.Height = kRouteRowTop + static_cast<int>(drawing.Nodes.size()) * kRouteRowHeight - 8;
}

// Row 0 is the player, so hop i stands on row i + 1. HopSegments must have an entry for every hop
// of Route, because it is indexed without a check; HopOwners may be shorter.
RouteDrawing drawRoute(const TargetVerdict& verdict, const checker::ServerCheck& check,
                       const std::string& playerIP, const std::optional<IPOwner>& playerOwner) {
  Drawing drawing;
  if (verdict.Route.empty()) return drawing;
  const std::vector<Segment> shown = shownSegments(verdict.HopSegments);
  std::vector<Segment> rows;  // the segment of each row, for the bands
  drawing.Nodes.reserve(verdict.Route.size() + 2);
  rows.reserve(verdict.Route.size() + 2);

  Drawing::Node player;
  player.Address = playerIP;
  player.Name = "игрок";
  player.Where = Segment::Player;
  if (playerOwner) player.Owner = shortened(ownerText(*playerOwner));
  drawing.Nodes.push_back(std::move(player));
  rows.push_back(Segment::Player);

  for (std::size_t i = 0; i < verdict.Route.size(); ++i) {
    const checker::HopInfo& hop = verdict.Route[i];
    Drawing::Node node;
    node.TTL = std::to_string(hop.TTL);
    node.Silent = verdict.HopSegments[i] == Segment::Silent;
    node.Address = node.Silent ? std::string("* * *") : hop.IP;
    node.Name = node.Silent ? std::string("не ответил") : shortened(hop.Host);
    if (!node.Silent && hop.Ms > 0) node.Time = formatReplyTime(hop.Ms);
    node.Where = verdict.HopSegments[i];
    if (i < verdict.HopOwners.size() && verdict.HopOwners[i])
      node.Owner = shortened(ownerText(*verdict.HopOwners[i]));
    // The order of these three tests sets the priority, as a node carries one mark: a loop
    // replaces the end mark, and the start of the delay replaces both.
    if (verdict.EndHop && *verdict.EndHop == i) node.Marked = endMark(verdict.What);
    if (std::find(verdict.LoopHops.begin(), verdict.LoopHops.end(), i) != verdict.LoopHops.end())
      node.Marked = Drawing::Mark::Loop;
    if (verdict.SlowHop == i) node.Marked = Drawing::Mark::Slow;
    drawing.Nodes.push_back(std::move(node));
    rows.push_back(shown[i]);
  }

  // When the route ends in the target's segment, its hop already stands for the target and no
  // further row is added.
  const bool reached = verdict.EndSegment == Segment::Target;
  if (!reached) {
    Drawing::Node target;
    target.Address = check.Host + ":" + std::to_string(check.Port);
    target.Name = shortened(check.Name);
    target.Where = Segment::Target;
    target.Silent = true;
    // A target that answered ICMP is still drawn as a silent row, but is not called unreached.
    if (!check.ICMP.OK) target.Marked = Drawing::Mark::NotReached;
    drawing.Nodes.push_back(std::move(target));
    rows.push_back(Segment::Target);
  }

  // Turns a hop index into a row number: an end at hop 4 is row 5. Without an end hop only the
  // player's row counts as answering, and the links below it are cut.
  layOutRows(drawing, rows, verdict.EndHop ? *verdict.EndHop + 1 : 0);
  return drawing;
}

}  // namespace reportsvc
