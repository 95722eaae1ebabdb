#include "pages/return_drawing.h"

#include <utility>
#include <vector>

#include "diagnosis/reply_time.h"

namespace reportsvc {

RouteDrawing drawReturnRoute(const TracedReturn& back, const ReturnPath& path,
                             const checker::ServerCheck& check,
                             const std::optional<IPOwner>& playerOwner) {
  RouteDrawing drawing;
  if (back.Hops.empty()) return drawing;
  const bool reached = back.Ends == "reached";
  std::vector<Segment> hopSegments;
  hopSegments.reserve(back.Hops.size());
  std::vector<RouteDrawing::Node> hops;
  hops.reserve(back.Hops.size());
  std::size_t lastAnswering = 0;  // the row of the last hop that answered, 0: the server's
  for (std::size_t i = 0; i < back.Hops.size(); ++i) {
    const ReturnHop& hop = back.Hops[i];
    RouteDrawing::Node node;
    node.TTL = std::to_string(hop.TTL);
    node.Silent = hop.IP.empty();
    if (node.Silent) {
      node.Address = "* * *";
      node.Name = "не ответил";
      hopSegments.push_back(Segment::Silent);
    } else {
      node.Address = hop.IP;
      if (hop.Owner) node.Owner = shortened(ownerText(*hop.Owner));
      node.Where = hop.Where;
      if (node.Where == Segment::Player) node.Name = "игрок";
      if (hop.Ms && *hop.Ms > 0) node.Time = formatReplyTime(*hop.Ms);
      hopSegments.push_back(node.Where);
      lastAnswering = i + 1;
    }
    hops.push_back(std::move(node));
  }
  const std::vector<Segment> shown = shownSegments(hopSegments);

  std::vector<Segment> rows;
  drawing.Nodes.reserve(hops.size() + 2);
  rows.reserve(hops.size() + 2);
  RouteDrawing::Node server;
  server.Address = check.Host;
  server.Name = shortened(check.Name);
  server.Where = Segment::Target;
  drawing.Nodes.push_back(std::move(server));
  rows.push_back(Segment::Target);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    drawing.Nodes.push_back(std::move(hops[i]));
    rows.push_back(shown[i]);
  }
  // The player's own row, when the trace did not end at the player.
  const bool playerShown =
      lastAnswering > 0 && reached && drawing.Nodes[lastAnswering].Where == Segment::Player;
  if (!playerShown) {
    RouteDrawing::Node player;
    player.Address = back.Address;
    player.Name = "игрок";
    player.Where = Segment::Player;
    player.Silent = !reached;
    if (playerOwner) player.Owner = shortened(ownerText(*playerOwner));
    player.Marked = reached ? RouteDrawing::Mark::Reached : RouteDrawing::Mark::NotReached;
    drawing.Nodes.push_back(std::move(player));
    rows.push_back(Segment::Player);
    // A trace that reached the player through silent last hops is whole.
    if (reached) lastAnswering = drawing.Nodes.size() - 1;
  } else {
    drawing.Nodes[lastAnswering].Marked = RouteDrawing::Mark::Reached;
  }
  // The break: the last hop that answered, or the server itself when not
  // one hop did. A trace that ran out of hops is long, not broken.
  if (!reached) {
    const RouteDrawing::Mark mark =
        back.Ends == "hop_limit" ? RouteDrawing::Mark::HopLimit : RouteDrawing::Mark::Ends;
    if (path.BreakAt && !path.BreakAt->IP.empty() && lastAnswering > 0)
      drawing.Nodes[lastAnswering].Marked = mark;
    else
      drawing.Nodes.front().Marked = mark;
  }
  layOutRows(drawing, rows, lastAnswering);
  return drawing;
}

}  // namespace reportsvc
