/*
 * Turns reports, diagnoses, support listings and incident figures into the HTML of the service's
 * pages. Each page has a builder that fills a PageData tree of texts, flags, lists and objects,
 * and a render function that hands the tree to the page's compiled template. Numbers, times and
 * missing values get their shown form in the builders. Many texts of the report page are views
 * into the report, the diagnosis and the meta, so these must stay alive until the HTML is made.
 * Flags such as has_name stand beside the texts because the renderer takes even an empty text for
 * true in a section.
 */
#include "pages/pages.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <utility>

#include "base/text.h"
#include "diagnosis/reply_time.h"
#include "page_templates.h"
#include "pages/isp_summary.h"
#include "pages/page_format.h"
#include "pages/page_template.h"
#include "pages/player_chart.h"
#include "pages/quality_chart.h"
#include "pages/return_drawing.h"
#include "pages/route_drawing.h"

namespace reportsvc {
namespace {

using Data = PageData;

// Texts that outlive the page's data: literals, and the report, its
// diagnosis and its meta, which the caller keeps while the page renders.
Data::Viewed view(std::string_view text) {
  // A std::string local to a builder must not go through here: the tree is read in render, after
  // the builder has returned, and the view would dangle. Such texts are given to set as strings.
  return {text};
}

// Each page's template is compiled once, on its first use, and shared by
// every thread that renders it (PageTemplate::render is const).
checker::Result<PageTemplate> compilePage(std::string_view page) {
  // Each page is offered the same three partials. One is expanded only where a {{>name}} tag asks
  // for it, and a tag with another name makes the compile fail and fill Err.
  return PageTemplate::compile(page, {{"style", templates::style},
                                      {"route", templates::route},
                                      {"local_time", templates::local_time}});
}

// The callers keep the compile result in a static, so a template that failed is not tried again:
// each later request for that page gets the short error page too.
std::string render(const checker::Result<PageTemplate>& page, const Data& context) {
  // The templates are ours and a unit test renders each one, so this is a
  // fault of the build; it must still not hand out half a page.
  if (page.Err) {
    // A fixed text with nothing from the context in it, since no template is at hand here to
    // escape a value.
    return "<!DOCTYPE html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Ошибка</title>"
           "<p>Страница не собрана: ошибка шаблона.</p></html>";
  }
  return page.Value.render(context);
}

// Mustache looks a missing name up in the enclosing sections, so a hop
// without a name would show its target's: every object sets all its names.
Data outcomeData(const checker::ProtoResult& result) {
  // The two outcomes share one text name: the reply time when the check passed, the error when it
  // did not. Ms is not read for a failed check.
  Data d = Data::object(3);
  d.set("ok", result.OK);
  if (result.OK) {
    d.set("text", formatReplyTime(result.Ms));
  } else {
    // A failed check may come without an error text; it then reads "нет данных" rather than
    // leaving the cell empty.
    d.set("text", view(result.Err.empty() ? std::string_view("нет данных") : result.Err));
  }
  return d;
}

// Owners of the hops' addresses, as the verdicts found them.
struct OwnerTexts {
  bool Known = false;  // an owner table was at hand: the tables get a column
  // Keyed by the hop's address alone, so one entry serves that address on each route of each
  // target.
  std::map<std::string, std::string> ByIP;
};

// One row of a route table. What is not known is shown as a dash: an address without an owner, an
// empty address or name, and a time of 0, while a time of 12 becomes "12 мс".
Data hopData(const checker::HopInfo& hop, const OwnerTexts& owners) {
  Data d = Data::object(7);
  const auto owner = owners.ByIP.find(hop.IP);
  // The owner texts are made for this page and go when it is built.
  d.set("owner", owner == owners.ByIP.end() ? Data(view("—")) : Data(owner->second));
  // One more when an owner table was at hand, in step with the column that Known adds to the
  // tables. Known is about the whole page, so a hop without an owner still gets 4.
  d.set("lost_span", view(owners.Known ? "4" : "3"));
  d.set("ttl", std::to_string(hop.TTL));
  d.set("lost", hop.Lost);
  // The literal is made a string_view so that both arms have that type. With a bare literal they
  // would meet in a temporary std::string, and the view of it would dangle.
  d.set("ip", view(hop.IP.empty() ? std::string_view("—") : hop.IP));
  d.set("name", view(hop.Host.empty() ? std::string_view("—") : hop.Host));
  d.set("time", hop.Ms == 0 ? std::string("—") : std::to_string(hop.Ms) + " мс");
  return d;
}

// The checker stores the same route under every failed check; one table per
// distinct route, labelled with the checks it belongs to.
Data routeData(const checker::ServerCheck& check, const OwnerTexts& owners) {
  // The order here is the order of the labels and of the tables. The pointers lead into check, so
  // nothing is copied while the routes are compared.
  const std::array<std::pair<const char*, const std::vector<checker::HopInfo>*>, 3> traces{{
      {"ICMP", &check.ICMPTrace},
      {"TCP", &check.TCPTrace},
      {"UDP", &check.UDPTrace},
  }};
  // The protocols that share a route, and that route. With equal ICMP and UDP traces and another
  // one for TCP this ends as "ICMP, UDP" and "TCP", two tables in the order in which each route
  // was first met.
  std::vector<std::pair<std::string, const std::vector<checker::HopInfo>*>> routes;
  for (const auto& [protocol, hops] : traces) {
    // A check without a trace gets no table. Without this the empty traces would equal one another
    // and make a table with no rows.
    if (hops->empty()) continue;
    bool merged = false;
    for (auto& route : routes) {
      // Compares the hops themselves, not the pointers: the two traces must have the same length
      // and equal hops in the same order.
      if (*route.second == *hops) {
        route.first += std::string(", ") + protocol;
        merged = true;
        break;
      }
    }
    if (!merged) routes.emplace_back(protocol, hops);
  }
  Data list = Data::list(routes.size());
  for (const auto& [protocols, hops] : routes) {
    Data hopList = Data::list(hops->size());
    for (const checker::HopInfo& hop : *hops) hopList.push(hopData(hop, owners));
    Data d = Data::object(2);
    d.set("label", "Трассировка (" + protocols + ")");
    d.set("hops", std::move(hopList));
    list.push(std::move(d));
  }
  // Empty when no check has a trace, which the renderer takes for false, so the list works as its
  // own flag.
  return list;
}

// One server's checks and routes as the checker reported them; what the diagnosis makes of the
// same server is built in verdictData.
Data targetData(const checker::ServerCheck& check, const OwnerTexts& owners) {
  Data d = Data::object(6);
  d.set("name", view(check.Name));
  d.set("host", view(check.Host));
  d.set("port", std::to_string(check.Port));
  d.set("failed", check.failed());
  Data checks = Data::list(3);
  // The items carry no protocol name, so their order, ICMP, TCP, UDP, is all that tells them apart
  // on the page.
  for (const checker::ProtoResult* result : {&check.ICMP, &check.TCP, &check.UDP})
    checks.push(outcomeData(*result));
  d.set("checks", std::move(checks));
  d.set("routes", routeData(check, owners));
  return d;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Segment gains one. The return after it is for a value outside those named.
const char* segmentClass(Segment segment) {
  switch (segment) {
    case Segment::Silent:
      return "seg-silent";
    case Segment::Player:
      return "seg-player";
    case Segment::PlayerISP:
      return "seg-isp";
    case Segment::Provider:
      return "seg-provider";
    case Segment::Transit:
      return "seg-transit";
    case Segment::Target:
      return "seg-target";
  }
  return "";
}

// nodeClass and segmentLabel build their tables by walking this array and find an entry by the
// segment's place in it. The order is free, but a segment left out gets the bare "node" class and
// no label.
constexpr Segment kSegments[] = {Segment::Silent,   Segment::Player,  Segment::PlayerISP,
                                 Segment::Provider, Segment::Transit, Segment::Target};

// The segment's place in kSegments, std::size(kSegments) for none.
std::size_t segmentIndex(Segment where) {
  return static_cast<std::size_t>(std::find(std::begin(kSegments), std::end(kSegments), where) -
                                  std::begin(kSegments));
}

// The class of a node's circle and text, made once for every segment,
// silent or not, broken or not.
std::string_view nodeClass(Segment where, bool silent, bool broken) {
  // Built under the language's guarantee that a static local is initialised once, even with
  // several threads at the door. The vector is not changed afterwards, so the views handed out
  // stay good while the program runs.
  static const std::vector<std::string> classes = [] {
    std::vector<std::string> all;
    for (Segment segment : kSegments)
      for (bool isSilent : {false, true})
        for (bool isBroken : {false, true})
          all.push_back(std::string("node ") + segmentClass(segment) + (isSilent ? " silent" : "") +
                        (isBroken ? " broken" : ""));
    return all;
  }();
  const std::size_t at = segmentIndex(where);
  if (at == std::size(kSegments)) return "node";
  // Four entries per segment, in the order of the loops above: silent counts 2, broken counts 1.
  // Provider has place 3, so silent and not broken gives 3 * 4 + 2 + 0 = 14, which is "node
  // seg-provider silent". A change in the loops' order must be made here too.
  return classes[at * 4 + (silent ? 2 : 0) + (broken ? 1 : 0)];
}

// The words of each segment, as segmentName gives them, made once.
std::string_view segmentLabel(Segment where) {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> all;
    for (Segment segment : kSegments) all.push_back(segmentName(segment));
    return all;
  }();
  const std::size_t at = segmentIndex(where);
  // A segment that is not in kSegments gets an empty label; indexing with its place would read
  // past the end of the table.
  return at == std::size(kSegments) ? std::string_view() : labels[at];
}

// Every text in the drawing came from the report and goes through the
// template's escaping like any other. The drawing is an ordered list, one
// item per node, so it wraps to any width: each item carries its band (the
// segment it is drawn in, named where a band starts) and whether the link
// into it is cut. The drawing is made for this page alone, so its texts are
// moved, not copied.
Data routeDrawingData(RouteDrawing&& drawing) {
  Data nodes = Data::list(drawing.Nodes.size());
  // The band of the current node. It only moves forward, so nodes and bands must both come in
  // order of rising Y; a node out of order would be given a later band than its own.
  std::size_t band = 0;
  for (std::size_t r = 0; r < drawing.Nodes.size(); ++r) {
    RouteDrawing::Node& node = drawing.Nodes[r];
    while (band + 1 < drawing.Bands.size() && drawing.Bands[band + 1].Y <= node.Y) ++band;
    Data d = Data::object(15);
    // These four marks give the node the broken class. Whatever other mark it carries is still
    // written as text through has_mark.
    const bool broken =
        node.Marked == RouteDrawing::Mark::Ends || node.Marked == RouteDrawing::Mark::EchoDropped ||
        node.Marked == RouteDrawing::Mark::NotReached || node.Marked == RouteDrawing::Mark::Loop;
    d.set("cls", view(nodeClass(node.Where, node.Silent, broken)));
    const bool hasBand = band < drawing.Bands.size();
    // True for a node less than one row below the band's top, so the band is named at its first
    // row and not at the next one, a full row height down. The second condition leaves out a node
    // above the first band, whose difference would be negative and pass as small.
    const bool bandStart = hasBand && node.Y - drawing.Bands[band].Y < kRouteRowHeight &&
                           node.Y >= drawing.Bands[band].Y;
    d.set("band_cls", hasBand ? view(segmentClass(drawing.Bands[band].Where)) : view(""));
    d.set("band_start", bandStart);
    d.set("band_label", hasBand ? view(segmentLabel(drawing.Bands[band].Where)) : view(""));
    // Links[r - 1] is the link from the node before into this one. The first node has none, and
    // testing r > 0 first keeps r - 1 from wrapping round.
    d.set("cut", r > 0 && r - 1 < drawing.Links.size() && drawing.Links[r - 1].Cut);
    // Each has_ flag is set before its text is moved out of the node; the other way round it would
    // be reading a moved-from string.
    d.set("has_ttl", !node.TTL.empty());
    d.set("ttl", std::move(node.TTL));
    d.set("ip", std::move(node.Address));
    d.set("has_name", !node.Name.empty());
    d.set("name", std::move(node.Name));
    d.set("has_owner", !node.Owner.empty());
    d.set("owner", std::move(node.Owner));
    d.set("has_time", !node.Time.empty());
    d.set("time", std::move(node.Time));
    d.set("has_mark", node.Marked != RouteDrawing::Mark::None);
    d.set("mark", view(markText(node.Marked)));
    nodes.push(std::move(d));
  }
  Data d = Data::object(1);
  d.set("nodes", std::move(nodes));
  return d;
}

// The quality verdict with its timeline and the hops as mtr shows them:
// loss and round trips per hop, the hop where the loss begins marked, the
// routers that only limit their ICMP answers greyed.
Data qualityData(const QualityVerdict& q, const checker::QualityReport& report,
                 const TargetVerdict& verdict) {
  Data d = Data::object(16);
  d.set("kind", qualityKindKey(q.Kind));
  d.set("sentence", q.Sentence);
  // A stream that sent nothing counts as no stream, so the chart is laid out only from one that
  // has sent packets.
  const bool streamed = report.Stream && report.Stream->Sent > 0;
  // The tests run left to right, so Series is not touched when there is no stream.
  d.set("has_chart", streamed && !report.Stream->Series.empty());
  if (streamed) {
    const checker::QualityStream& s = *report.Stream;
    const QualityChart chart = layoutQualityChart(s.Series);
    Data c = Data::object(16);
    c.set("width", std::to_string(QualityChart::kWidth));
    c.set("height", std::to_string(QualityChart::kHeight));
    c.set("left", std::to_string(QualityChart::kLeft));
    c.set("right", std::to_string(QualityChart::kRight));
    c.set("top", std::to_string(QualityChart::kTop));
    c.set("bottom", std::to_string(QualityChart::kBottom));
    c.set("loss_y", std::to_string(QualityChart::kLossY));
    // The time labels stand 6 units short of the full height, so this follows kHeight when the
    // chart is resized.
    c.set("label_y", std::to_string(QualityChart::kHeight - 6));
    c.set("scale", chart.ScaleText);
    c.set("median", chart.Median);
    c.set("highest", chart.Highest);
    Data losses = Data::list(chart.Losses.size());
    for (const QualityChart::Loss& loss : chart.Losses) {
      Data m = Data::object(4);
      // The mark begins 2 units left of the loss's own place: a loss at X 100 is drawn from 98.
      m.set("x", std::to_string(loss.X - 2));
      m.set("h", std::to_string(loss.Height));
      m.set("title", loss.Title);
      losses.push(std::move(m));
    }
    c.set("losses", std::move(losses));
    Data labels = Data::list(chart.TimeLabels.size());
    for (const QualityChart::Label& label : chart.TimeLabels) {
      Data l = Data::object(3);
      l.set("x", std::to_string(label.X));
      l.set("text", label.Text);
      l.set("anchor", std::string(label.Anchor));
      labels.push(std::move(l));
    }
    c.set("labels", std::move(labels));
    c.set("lost_up", std::to_string(s.LostUp));
    c.set("lost_down", std::to_string(s.LostDown));
    c.set("has_unknown", s.LostUnknown > 0);
    c.set("lost_unknown", std::to_string(s.LostUnknown));
    c.set("sent", std::to_string(s.Sent));
    d.set("chart", std::move(c));
  }
  // A copy, since the report is const and its hops need not come in order of TTL. The sort is
  // stable, so several routers that answered at one TTL keep the order they were reported in.
  std::vector<checker::QualityHop> hops = report.Hops;
  std::stable_sort(
      hops.begin(), hops.end(),
      [](const checker::QualityHop& a, const checker::QualityHop& b) { return a.TTL < b.TTL; });
  Data rows = Data::list(hops.size());
  bool anyLimited = false;
  for (const checker::QualityHop& hop : hops) {
    Data r = Data::object(10);
    r.set("ttl", std::to_string(hop.TTL));
    r.set("ip", hop.IP);
    // The name is looked up in the verdict's route. Both TTL and address must match, as another
    // router may have answered at that distance in the trace; if several entries match, the last
    // one's name stays. With no match the name is empty and has_host false.
    std::string host;
    for (const checker::HopInfo& traced : verdict.Route)
      if (traced.TTL == hop.TTL && traced.IP == hop.IP) host = traced.Host;
    r.set("has_host", !host.empty());
    r.set("host", std::move(host));
    // Loss is what was sent and not answered: 20 sent and 15 answered give the percentage of 5 in
    // 20 here and "5/20" in counts. With nothing sent there is no share to show, hence the dash.
    r.set("loss", hop.Sent > 0 ? percentText(hop.Sent - hop.Answered, hop.Sent) : "—");
    r.set("counts", std::to_string(hop.Sent - hop.Answered) + "/" + std::to_string(hop.Sent));
    // Without a single answer there are no round trips to take a median or a maximum of, so both
    // show a dash.
    const bool answered = hop.Answered > 0;
    r.set("p50", answered ? microsecondsText(hop.P50Us) : "—");
    r.set("max", answered ? microsecondsText(hop.MaxUs) : "—");
    // Matched by TTL alone, unlike the name above, so each row at the TTL where the loss begins is
    // marked.
    const bool from = q.LossFrom && q.LossFrom->TTL == hop.TTL;
    const bool limited = std::find(q.RateLimitedTTLs.begin(), q.RateLimitedTTLs.end(), hop.TTL) !=
                         q.RateLimitedTTLs.end();
    anyLimited = anyLimited || limited;
    // The start of the loss wins over the rate limit when a hop is both; note below makes the same
    // choice and must stay in step with cls. any_limited still counts such a hop.
    r.set("cls", std::string(from ? "loss-from" : limited ? "limited" : ""));
    r.set("note", std::string(from      ? "потери начинаются здесь"
                              : limited ? "ограничивает ответы на ICMP"
                                        : ""));
    rows.push(std::move(r));
  }
  d.set("has_hops", !hops.empty());
  d.set("hops", std::move(rows));
  d.set("any_limited", anyLimited);
  return d;
}

// The route back beside the route there, with the sentence that reads the
// two together; a failing target without one says it was not traced.
void setReturn(Data& d, const TargetVerdict& verdict, const checker::ServerCheck& check,
               const std::string& playerIP, const std::optional<IPOwner>& playerOwner,
               const TargetReturn* back) {
  // Stays without nodes unless a traced route is drawn into it, and that is what drawn below goes
  // by. It follows that back is not null wherever drawn is true.
  RouteDrawing drawing;
  // The trace went to the address the report came from: the document's
  // player address has its owner only when it is that one.
  if (back && back->Route)
    drawing = drawReturnRoute(*back->Route, back->Path, check,
                              back->Route->Address == playerIP ? playerOwner : std::nullopt);
  // Taken before the drawing is moved into the page data, after which its nodes are gone.
  const bool drawn = !drawing.Nodes.empty();
  d.set("has_return", drawn);
  if (drawn) {
    // The same names that verdictData sets for the route there. Lookup begins at the innermost
    // section, so inside return_route these hide the target's own and the same markup can draw
    // either route.
    Data r = Data::object(3);
    r.set("has_drawing", true);
    r.set("drawing", routeDrawingData(std::move(drawing)));
    r.set("aria", "Схема обратного маршрута от «" + check.Name + "» к игроку: " + back->Path.Text);
    d.set("return_route", std::move(r));
  }
  // A passing target's route back is only said when it was traced.
  const bool said = (back && back->Route) || failingKind(verdict.Kind);
  d.set("has_return_path", said);
  // A null back reads as NotTraced, with the fixed sentence below. A back without a route keeps
  // its own kind and text, since the reason it gives may be more exact.
  d.set("return_kind", returnPathKey(back ? back->Path.Kind : ReturnPathKind::NotTraced));
  d.set("return_text", back ? back->Path.Text : std::string("Обратный маршрут не трассировался."));
}

// One target's verdict: the sentence, the evidence, the route there, the quality and the route
// back. back may be null, for a target with no entry about its return route.
Data verdictData(const TargetVerdict& verdict, const checker::ServerCheck& check,
                 const std::string& playerIP, const std::optional<IPOwner>& playerOwner,
                 const TargetReturn* back) {
  Data d = Data::object(23);
  d.set("name", view(check.Name));
  d.set("host", view(check.Host));
  d.set("port", std::to_string(check.Port));
  // A slow server is reachable all the same; its sentence says the delay.
  d.set("reachable", verdict.Kind == VerdictKind::Reachable);
  d.set("kind", kindKey(verdict.Kind));
  d.set("route_end", routeEndKey(verdict.End));
  // EndSegment is read only when the verdict names an end hop; otherwise the segment is left
  // empty.
  d.set("segment", verdict.EndHop ? segmentKey(verdict.EndSegment) : std::string());
  d.set("sentence", view(verdict.Sentence));
  Data checks = Data::list(verdict.Checks.size());
  for (const std::string& text : verdict.Checks) {
    Data item = Data::object(1);
    item.set("text", view(text));
    checks.push(std::move(item));
  }
  d.set("checks", std::move(checks));
  d.set("has_hop", !verdict.HopEvidence.empty());
  d.set("hop", view(verdict.HopEvidence));
  RouteDrawing drawing = drawRoute(verdict, check, playerIP, playerOwner);
  // Has to come before the next line, which moves the nodes away.
  d.set("has_drawing", !drawing.Nodes.empty());
  d.set("drawing", routeDrawingData(std::move(drawing)));
  // Put together for this page, so it is passed as a string and not through view, unlike the
  // sentence inside it.
  d.set("aria", "Схема маршрута до «" + check.Name + "»: " + verdict.Sentence);
  // Needs both the verdict on the quality and the measurement it was made from, as qualityData
  // dereferences the two. Either may be absent without the other.
  d.set("has_quality", verdict.Quality.has_value() && check.Quality.has_value());
  if (verdict.Quality && check.Quality)
    d.set("quality", qualityData(*verdict.Quality, *check.Quality, verdict));
  setReturn(d, verdict, check, playerIP, playerOwner, back);
  return d;
}

// The heading in one line: 5 targets with 2 failed give "✗ ОШИБКИ, целей: 5, с ошибками: 2". No
// targets is tested first, because failed is 0 then as well and the line would claim that all
// checks passed.
std::string verdict(std::size_t targets, std::size_t failed) {
  if (targets == 0) return "нет проверенных целей";
  const std::string counted = "целей: " + std::to_string(targets);
  if (failed == 0) return "все проверки прошли, " + counted;
  return "✗ ОШИБКИ, " + counted + ", с ошибками: " + std::to_string(failed);
}

// A token is URL-safe text when we made it; anything else is percent-encoded
// so the link cannot leave the /r/ path.
std::string pathSegment(std::string_view text) {
  // Nothing is passed as alsoKept, so a slash is encoded too: "a/b" becomes "a%2Fb" and stays one
  // segment.
  return percentEncode(text);
}

}  // namespace

namespace {

// "2026-03-14T09:26:53Z" of formatUTCTime's "2026-03-14 09:26:53 UTC", for
// <time datetime>; empty for a time it could not write.
std::string isoOf(const std::string& shown) {
  // The full form has 10 characters of date, a space, 8 of time and " UTC": 10 + 1 + 8 + 4 = 23,
  // with the suffix at 19. An empty text, or the "? (N ms)" of a time out of range, fails the test
  // and gives an empty result.
  if (shown.size() != 23 || shown.compare(19, 4, " UTC") != 0) return {};
  return shown.substr(0, 10) + "T" + shown.substr(11, 8) + "Z";
}

}  // namespace

// Data of the whole report page. Servers, diagnosis.Targets and options.Returns belong together by
// index: a server beyond the end of Targets gets its table but no verdict, and one beyond Returns
// gets a null return route. The result holds views of meta, report and diagnosis and must not
// outlive them.
PageData reportPageData(const ReportMeta& meta, const checker::Report& report,
                        const ReportDiagnosis& diagnosis, const ReportPageOptions& options) {
  OwnerTexts owners;
  owners.Known = diagnosis.OwnersKnown;
  // Route and HopOwners run in parallel, and the shorter one ends the walk. The map has to be full
  // before the servers are gone through below, since hopData reads it for each row. An address met
  // again takes the later text.
  for (const TargetVerdict& verdict : diagnosis.Targets)
    for (std::size_t i = 0; i < verdict.Route.size() && i < verdict.HopOwners.size(); ++i)
      if (verdict.HopOwners[i]) owners.ByIP[verdict.Route[i].IP] = ownerText(*verdict.HopOwners[i]);
  Data targets = Data::list(report.Servers.size());
  Data verdicts = Data::list(diagnosis.Targets.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < report.Servers.size(); ++i) {
    const checker::ServerCheck& check = report.Servers[i];
    // Counted from the report's own checks, not from the verdicts, so servers without a verdict
    // are in the heading's figure as well.
    if (check.failed()) ++failed;
    targets.push(targetData(check, owners));
    if (i < diagnosis.Targets.size())
      verdicts.push(verdictData(diagnosis.Targets[i], check, report.PlayerIP, diagnosis.PlayerOwner,
                                i < options.Returns.size() ? &options.Returns[i] : nullptr));
  }
  Data context = Data::object(34);
  context.set("id", view(meta.ID));
  context.set("timestamp", view(report.Timestamp));
  // The check's time in UTC; the player's own clock beside it.
  std::string utc = timestampInUTC(report.Timestamp);
  // The flag and the ISO form read utc, so both are set before the line that moves it into the
  // page.
  context.set("has_timestamp_utc", !utc.empty());
  context.set("timestamp_iso", isoOf(utc));
  context.set("timestamp_utc", std::move(utc));
  // Line by line: a value on a page never holds a line break.
  const std::string summary = ispSummary(report, diagnosis, {meta.ID, options.WithPlayerAddress});
  Data lines =
      Data::list(static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '\n')));
  // Cuts the summary at its line breaks. "a\nb\n" gives "a" and "b" with no empty line after the
  // last break; without that break "b" still comes out, since substr stops at the end of the text.
  // An empty line in the middle is kept.
  for (std::size_t from = 0; from < summary.size();) {
    const std::size_t end = summary.find('\n', from);
    Data line = Data::object(1);
    // summary is local to this function, so each line goes in as a string of its own.
    line.set("text", summary.substr(from, end - from));
    lines.push(std::move(line));
    from = end == std::string::npos ? summary.size() : end + 1;
  }
  context.set("isp_lines", std::move(lines));
  // The timeline: a row per target, a cell per report of the network.
  std::vector<std::string> targetKeys;
  // The targets of all the reports, each once, in the order they first appear. That order is the
  // order of the rows.
  for (const TimelineReport& entry : options.Timeline)
    for (const auto& [target, failed] : entry.Targets)
      if (std::find(targetKeys.begin(), targetKeys.end(), target) == targetKeys.end())
        targetKeys.push_back(target);
  Data timeline = Data::list(targetKeys.size());
  for (const std::string& target : targetKeys) {
    Data row = Data::object(2);
    row.set("target", target);
    Data cells = Data::list(options.Timeline.size());
    // Each row walks the whole timeline and adds a cell even where the target was not checked, so
    // the cells of one report stand under each other in all rows.
    for (const TimelineReport& entry : options.Timeline) {
      Data cell = Data::object(6);
      const auto found = std::find_if(entry.Targets.begin(), entry.Targets.end(),
                                      [&](const auto& t) { return t.first == target; });
      const bool checked = found != entry.Targets.end();
      // The cell's own flag, which hides the page's failed count inside this loop; the count is
      // used again further down. found is dereferenced only when the search hit something.
      const bool failed = checked && found->second;
      cell.set("id", entry.ID);
      // Three states, not two: a report that did not check the target shows "·" and must not read
      // as a pass.
      cell.set("state", checked ? (failed ? "fail" : "pass") : "none");
      cell.set("mark", checked ? (failed ? "✗" : "✓") : "·");
      cell.set("self", entry.Self);
      cell.set("title",
               formatUTCTime(entry.CreatedMs) + " " + entry.ID +
                   (checked ? (failed ? ": не работает" : ": работает") : ": не проверялась"));
      cells.push(std::move(cell));
    }
    row.set("cells", std::move(cells));
    timeline.push(std::move(row));
  }
  context.set("show_timeline", options.ShowTimeline);
  context.set("timeline_network", options.TimelineNetwork);
  context.set("has_timeline", !options.Timeline.empty());
  context.set("timeline_reports", std::to_string(options.Timeline.size()));
  context.set("timeline", std::move(timeline));
  context.set("isp_with_player", options.WithPlayerAddress);
  context.set("isp_with_link", options.WithAddressLink);
  context.set("isp_without_link", options.WithoutAddressLink);
  context.set("created", formatUTCTime(meta.CreatedMs));
  // For a time that formatUTCTime could not write, this is empty while created still shows the
  // number.
  context.set("created_iso", isoOf(formatUTCTime(meta.CreatedMs)));
  context.set("updated", formatUTCTime(meta.UpdatedMs));
  context.set("updated_iso", isoOf(formatUTCTime(meta.UpdatedMs)));
  context.set("player_ip", view(report.PlayerIP));
  context.set("owners_known", diagnosis.OwnersKnown);
  context.set("player_owner", diagnosis.PlayerOwner ? ownerText(*diagnosis.PlayerOwner)
                                                    : std::string("нет в таблице владельцев"));
  context.set("version", view(report.Version));
  context.set("os", view(report.OS));
  context.set("any_failed", failed > 0);
  context.set("verdict", verdict(report.Servers.size(), failed));
  context.set("has_targets", !report.Servers.empty());
  context.set("targets", std::move(targets));
  context.set("has_summary", !diagnosis.Summary.empty());
  context.set("summary", view(diagnosis.Summary));
  // Asked before the list is moved on the next line.
  context.set("has_verdicts", !verdicts.values().empty());
  context.set("verdicts", std::move(verdicts));
  return context;
}

// The template is compiled by the first call and kept for the life of the program.
std::string renderReportPage(const ReportMeta& meta, const checker::Report& report,
                             const ReportDiagnosis& diagnosis, const ReportPageOptions& options) {
  static const checker::Result<PageTemplate> page = compilePage(templates::report);
  // The page data is a temporary that lives until render has returned the HTML, so the texts it
  // views need to last just as long as this call.
  return render(page, reportPageData(meta, report, diagnosis, options));
}

// The script without its tags, as a view into the template's text. The first '>' is taken for the
// end of the opening tag and the last "</script>" for the close: in "<script>x</script>" the text
// runs from 8 to 9, which is "x". The template must therefore begin with the script tag.
std::string_view localTimeScript() {
  std::string_view text = templates::local_time;
  const std::size_t open = text.find('>') + 1;
  return text.substr(open, text.rfind("</script>") - open);
}

PageData supportPageData(const SupportPage& page) {
  Data rows = Data::list(page.Latest.size());
  for (const ReportListing& listing : page.Latest) {
    Data d = Data::object(17);
    d.set("id", listing.Meta.ID);
    // Encoded because it goes into a link's path; HTML escaping alone would leave a slash or a
    // question mark as it is.
    d.set("token", pathSegment(listing.Token));
    d.set("created", formatUTCTime(listing.Meta.CreatedMs));
    d.set("created_iso", isoOf(formatUTCTime(listing.Meta.CreatedMs)));
    d.set("player_ip", listing.PlayerIP);
    d.set("client_address", listing.ClientAddress);
    d.set("targets", std::to_string(listing.Targets));
    d.set("failed_targets", std::to_string(listing.FailedTargets));
    d.set("failed", listing.FailedTargets > 0);
    d.set("player_network", listing.PlayerNetwork);
    // The first three by name; how many more.
    constexpr std::size_t kNamed = 3;
    // Shared by the failing and the lagging targets, so both lists are cut at the same number.
    auto named = [&](const std::vector<std::string>& targets) {
      Data list = Data::list(std::min(targets.size(), kNamed));
      for (std::size_t i = 0; i < targets.size() && i < kNamed; ++i) {
        Data item = Data::object(1);
        item.set("target", targets[i]);
        list.push(std::move(item));
      }
      return list;
    };
    // With 5 targets 3 are named and this gives 2. The test is needed as the sizes are unsigned:
    // with 2 targets the subtraction would wrap to a huge number.
    auto more = [&](const std::vector<std::string>& targets) {
      return targets.size() > kNamed ? targets.size() - kNamed : 0;
    };
    d.set("failing_targets", named(listing.FailingTargets));
    d.set("has_more_failing", more(listing.FailingTargets) > 0);
    d.set("more_failing", std::to_string(more(listing.FailingTargets)));
    d.set("has_lagging", !listing.LaggingTargets.empty());
    d.set("lagging_targets", named(listing.LaggingTargets));
    d.set("has_more_lagging", more(listing.LaggingTargets) > 0);
    d.set("more_lagging", std::to_string(more(listing.LaggingTargets)));
    rows.push(std::move(d));
  }
  Data context = Data::object(21);
  context.set("query", page.Query);
  context.set("searched", page.Searched);
  context.set("address", page.Address);
  context.set("network", page.Network);
  // The items of failing_targets and lagging_targets have a target of their own, which is found
  // before this one; elsewhere in the page the name means the filter's text.
  context.set("target", page.Target);
  context.set("from", page.From);
  context.set("to", page.To);
  context.set("failing", page.FailingOnly);
  context.set("lag", page.LagOnly);
  context.set("filtered", page.Filtered);
  context.set("error", page.Error);
  context.set("has_error", !page.Error.empty());
  context.set("page", std::to_string(page.Page));
  context.set("previous", page.PreviousQuery);
  // An empty query stands for no such page, so the flag and the link cannot disagree; has_next
  // works the same way.
  context.set("has_previous", !page.PreviousQuery.empty());
  context.set("next", page.NextQuery);
  context.set("has_next", !page.NextQuery.empty());
  context.set("has_latest", !page.Latest.empty());
  context.set("latest", std::move(rows));
  context.set("export_query", page.ExportQuery);
  context.set("export_rows", std::to_string(page.ExportRows));
  return context;
}

// The same path as renderReportPage, with a compile result of its own: a fault in one page's
// template leaves the other pages working.
std::string renderSupportPage(const SupportPage& page) {
  static const checker::Result<PageTemplate> compiled = compilePage(templates::support);
  return render(compiled, supportPageData(page));
}

namespace {

// Rounds to the nearest whole percent, for shares from 0 up: 0.125 gives 12.5 + 0.5 = 13, "13%". A
// share just below one, such as 0.996, therefore reads "100%".
std::string percent(double share) {
  return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%";
}

// Fills both the hops of one target and the likely hops of the whole window, so a name added here
// reaches both tables.
Data endHopsData(const std::vector<EndHop>& hops) {
  Data list = Data::list(hops.size());
  for (const EndHop& hop : hops) {
    Data d = Data::object(9);
    d.set("ip", hop.IP);
    d.set("name", hop.Host.empty() ? std::string("—") : hop.Host);
    d.set("players", std::to_string(hop.Players));
    d.set("reports", std::to_string(hop.Reports));
    d.set("likely", hop.Likely);
    d.set("passing", std::to_string(hop.PlayersPassing));
    d.set("share", percent(hop.Share));
    d.set("lower", percent(hop.ShareLowerBound));
    d.set("network", hop.Network.empty() ? std::string("—") : hop.Network);
    list.push(std::move(d));
  }
  return list;
}

// Serves the networks of the end hops and a target's lagging networks alike; the two tables share
// these names.
Data hopNetworksData(const std::vector<HopNetwork>& networks) {
  Data list = Data::list(networks.size());
  for (const HopNetwork& n : networks) {
    Data d = Data::object(6);
    d.set("network", n.Network);
    d.set("players", std::to_string(n.Players));
    d.set("passing", std::to_string(n.PlayersPassing));
    d.set("share", percent(n.Share));
    d.set("lower", percent(n.ShareLowerBound));
    d.set("likely", n.Likely);
    list.push(std::move(d));
  }
  return list;
}

// The layout has worked out the geometry, and here it only becomes text. The failing and passing
// parts of a bar share its x and width, while the lagging part has its own.
Data chartData(const TargetIncidents& t, std::int64_t binMs) {
  const PlayerChart chart = layoutPlayerChart(t.Bins, binMs);
  Data bars = Data::list(chart.Bars.size());
  for (const PlayerChart::Bar& bar : chart.Bars) {
    Data d = Data::object(11);
    d.set("x", std::to_string(bar.X));
    d.set("w", std::to_string(bar.Width));
    d.set("fy", std::to_string(bar.FailingY));
    d.set("fh", std::to_string(bar.FailingHeight));
    d.set("py", std::to_string(bar.PassingY));
    d.set("ph", std::to_string(bar.PassingHeight));
    d.set("lx", std::to_string(bar.LaggingX));
    d.set("lw", std::to_string(bar.LaggingWidth));
    d.set("ly", std::to_string(bar.LaggingY));
    d.set("lh", std::to_string(bar.LaggingHeight));
    d.set("title", bar.Title);
    bars.push(std::move(d));
  }
  Data labels = Data::list(chart.TimeLabels.size());
  for (const PlayerChart::Label& label : chart.TimeLabels) {
    Data d = Data::object(3);
    d.set("x", std::to_string(label.X));
    d.set("text", label.Text);
    d.set("anchor", std::string(label.Anchor));
    labels.push(std::move(d));
  }
  Data d = Data::object(11);
  d.set("bars", std::move(bars));
  d.set("labels", std::move(labels));
  d.set("max", std::to_string(chart.Max));
  d.set("width", std::to_string(PlayerChart::kWidth));
  d.set("height", std::to_string(PlayerChart::kHeight));
  d.set("left", std::to_string(PlayerChart::kLeft));
  d.set("right", std::to_string(PlayerChart::kRight));
  d.set("top", std::to_string(PlayerChart::kTop));
  d.set("bottom", std::to_string(PlayerChart::kBottom));
  // The time labels stand 18 units below the plot's lower edge, so they follow kBottom and not the
  // full height.
  d.set("label_y", std::to_string(PlayerChart::kBottom + 18));
  d.set("has_bars", !chart.Bars.empty());
  return d;
}

// A count with its percentage, or a dash when nothing was checked, which also keeps the division
// from a zero. It multiplies before dividing, since part / whole in integers would be 0 for any
// part short of the whole. The result is cut, not rounded as in percent: 2 of 3 gives "2 (66%)".
std::string share(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return "—";
  return std::to_string(part) + " (" + std::to_string(part * 100 / whole) + "%)";
}

}  // namespace

PageData incidentsPageData(const Incidents& incidents, const IncidentsPageNotes& notes) {
  std::vector<EndHop> likelyHops;
  // The likely hops get a table of their own at the top of the page, in the order they have in
  // Hops.
  for (const EndHop& hop : incidents.Hops)
    if (hop.Likely) likelyHops.push_back(hop);
  Data targets = Data::list(incidents.Targets.size());
  for (const TargetIncidents& t : incidents.Targets) {
    Data d = Data::object(36);
    std::string_view name;
    // The configured name for this host and port; the first server that has both wins. With none
    // the target goes by its address alone and has_name is false.
    for (const checker::ServerEntry& server : notes.Servers)
      if (server.Host == t.Host &&
          std::find(server.Ports.begin(), server.Ports.end(), t.Port) != server.Ports.end()) {
        name = server.Name;
        break;
      }
    d.set("has_name", !name.empty());
    d.set("name", std::string(name));
    // The failing reports of the window that this target's figures count.
    d.set(
        "reports_link",
        "/support?target=" + percentEncode(t.Host + ":" + std::to_string(t.Port), ":") +
            "&failing=1&from=" + percentEncode(formatUTCTime(incidents.FromMs).substr(0, 19), ":"));
    d.set("host", t.Host);
    d.set("port", std::to_string(t.Port));
    d.set("reports", std::to_string(t.Reports));
    d.set("players", std::to_string(t.Players));
    d.set("failing_players", std::to_string(t.FailingPlayers));
    // Out of the checks that ran: a skipped check is no failure.
    d.set("icmp", share(t.ICMPFailed, t.ICMPChecked));
    d.set("tcp", share(t.TCPFailed, t.TCPChecked));
    d.set("udp", share(t.UDPFailed, t.UDPChecked));
    d.set("passing_players", std::to_string(t.PassingPlayers));
    d.set("failed_in_window", std::to_string(t.PlayersFailedInWindow));
    d.set("intermittent_players", std::to_string(t.IntermittentPlayers));
    d.set("intermittent", t.IntermittentPlayers > 0);
    // The Russian noun after "у" is singular for 1, 21 or 101 and plural for the rest, 11 and 111
    // included: 21 % 10 is 1 and 21 % 100 is not 11, so "у 21 игрока", but "у 11 игроков".
    const bool one = t.IntermittentPlayers % 10 == 1 && t.IntermittentPlayers % 100 != 11;
    d.set("intermittent_who",
          "у " + std::to_string(t.IntermittentPlayers) + (one ? " игрока" : " игроков"));
    d.set("chart", chartData(t, incidents.BinMs));
    // Whole minutes, any rest dropped: 300000 ms gives 5.
    d.set("bin_minutes", std::to_string(incidents.BinMs / 60000));
    Data networks = Data::list(t.FailingNetworks.size());
    for (const PlayerNetwork& n : t.FailingNetworks) {
      Data nd = Data::object(3);
      nd.set("network", n.Network);
      nd.set("failing", std::to_string(n.FailingPlayers));
      nd.set("players", std::to_string(n.Players));
      networks.push(std::move(nd));
    }
    d.set("has_networks", !t.FailingNetworks.empty());
    d.set("concentrated", !t.ConcentratedIn.empty());
    d.set("concentrated_in", t.ConcentratedIn);
    // ConcentratedIn is just a name; its figures come from the entry of that name in the target's
    // list. Without such an entry the two names stay unset, and the renderer writes nothing for a
    // name it cannot find.
    for (const PlayerNetwork& n : t.FailingNetworks)
      if (n.Network == t.ConcentratedIn) {
        d.set("concentrated_failing", std::to_string(n.FailingPlayers));
        d.set("concentrated_players", std::to_string(n.Players));
      }
    d.set("networks", std::move(networks));
    d.set("has_lag", t.LaggingPlayers > 0);
    d.set("lagging_players", std::to_string(t.LaggingPlayers));
    // The same window start as in reports_link, with lag in place of failing. The first 19
    // characters of the time leave off " UTC", the colons are kept and the space is encoded:
    // "2026-03-14 09:26:53 UTC" goes in as 2026-03-14%2009:26:53.
    d.set("lag_link",
          "/support?target=" + percentEncode(t.Host + ":" + std::to_string(t.Port), ":") +
              "&lag=1&from=" + percentEncode(formatUTCTime(incidents.FromMs).substr(0, 19), ":"));
    d.set("lag_incident", !t.LagIn.empty());
    d.set("lag_in", t.LagIn);
    // Looks up the player count of the network named in LagIn, the way the concentrated network's
    // figures are found above.
    for (const LagNetwork& n : t.LagNetworks)
      if (n.Network == t.LagIn) d.set("lag_in_players", std::to_string(n.Players));
    d.set("has_lag_networks", !t.LagNetworks.empty());
    d.set("lag_networks", hopNetworksData(t.LagNetworks));
    d.set("for_most", t.FailingForMost);
    d.set("has_hops", !t.EndHops.empty());
    d.set("hops", endHopsData(t.EndHops));
    targets.push(std::move(d));
  }
  Data context = Data::object(13);
  context.set("no_provider_network", notes.NoProviderNetwork);
  context.set("from", formatUTCTime(incidents.FromMs));
  context.set("from_iso", isoOf(formatUTCTime(incidents.FromMs)));
  context.set("to", formatUTCTime(incidents.ToMs));
  context.set("to_iso", isoOf(formatUTCTime(incidents.ToMs)));
  // The count for the whole window. Targets and hops set reports too, and inside their sections
  // the lookup finds theirs first.
  context.set("reports", std::to_string(incidents.Reports));
  context.set("min_players", std::to_string(incidents.MinPlayers));
  context.set("has_likely", !likelyHops.empty());
  context.set("likely", endHopsData(likelyHops));
  context.set("has_hop_networks", !incidents.HopNetworks.empty());
  context.set("hop_networks", hopNetworksData(incidents.HopNetworks));
  context.set("has_targets", !incidents.Targets.empty());
  context.set("targets", std::move(targets));
  return context;
}

std::string renderIncidentsPage(const Incidents& incidents, const IncidentsPageNotes& notes) {
  static const checker::Result<PageTemplate> page = compilePage(templates::incidents);
  return render(page, incidentsPageData(incidents, notes));
}

// Both texts are copied into strings, so the data does not lean on the caller's buffers once this
// returns.
PageData messagePageData(std::string_view title, std::string_view message) {
  Data context = Data::object(2);
  context.set("title", std::string(title));
  context.set("message", std::string(message));
  return context;
}

// For pages that have just a title and a message to show; both go in as plain text, not as markup.
std::string renderMessagePage(std::string_view title, std::string_view message) {
  static const checker::Result<PageTemplate> page = compilePage(templates::message);
  return render(page, messagePageData(title, message));
}

}  // namespace reportsvc
