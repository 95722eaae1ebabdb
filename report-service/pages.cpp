#include "pages.h"

#include <kainjow/mustache.hpp>

#include <array>
#include <utility>

#include "page_format.h"
#include "page_templates.h"
#include "text.h"

namespace reportsvc {
namespace {

using Data = kainjow::mustache::data;
using List = kainjow::mustache::list;
using Partial = kainjow::mustache::partial;

// Every value is neutralised before it is escaped: names come from reverse
// lookups on the internet, and a control or bidi character must show as a
// mark, not reorder or hide the text around it.
std::string escapeForPage(const std::string& text) {
  return kainjow::mustache::html_escape(checker::neutralise(text));
}

std::string render(std::string_view page, Data& context) {
  context.set("style", Partial([] { return std::string(templates::style); }));
  kainjow::mustache::mustache tmpl{std::string(page)};
  tmpl.set_custom_escape(escapeForPage);
  std::string html = tmpl.render(context);
  // The templates are ours and a unit test renders each one, so this is a
  // fault of the build; it must still not hand out half a page.
  if (!tmpl.is_valid()) {
    return "<!DOCTYPE html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Ошибка</title>"
           "<p>Страница не собрана: ошибка шаблона.</p></html>";
  }
  return html;
}

// Mustache looks a missing name up in the enclosing sections, so a hop
// without a name would show its target's: every object sets all its names.
Data outcomeData(const checker::ProtoResult& result) {
  Data d;
  d.set("ok", result.OK);
  if (result.OK) {
    d.set("text", formatReplyTime(result.Ms));
  } else {
    d.set("text", result.Err.empty() ? std::string("нет данных") : result.Err);
  }
  return d;
}

Data hopData(const checker::HopInfo& hop) {
  Data d;
  d.set("ttl", std::to_string(hop.TTL));
  d.set("lost", hop.Lost);
  d.set("ip", hop.IP.empty() ? std::string("—") : hop.IP);
  d.set("name", hop.Host.empty() ? std::string("—") : hop.Host);
  d.set("time", hop.Ms == 0 ? std::string("—") : std::to_string(hop.Ms) + " мс");
  return d;
}

// The checker stores the same route under every failed check; one table per
// distinct route, labelled with the checks it belongs to.
List routeData(const checker::ServerCheck& check) {
  const std::array<std::pair<const char*, const std::vector<checker::HopInfo>*>, 3> traces{{
      {"ICMP", &check.ICMPTrace},
      {"TCP", &check.TCPTrace},
      {"UDP", &check.UDPTrace},
  }};
  std::vector<std::pair<std::string, const std::vector<checker::HopInfo>*>> routes;
  for (const auto& [protocol, hops] : traces) {
    if (hops->empty()) continue;
    bool merged = false;
    for (auto& route : routes) {
      if (*route.second == *hops) {
        route.first += std::string(", ") + protocol;
        merged = true;
        break;
      }
    }
    if (!merged) routes.emplace_back(protocol, hops);
  }
  List list;
  for (const auto& [protocols, hops] : routes) {
    List hopList;
    for (const checker::HopInfo& hop : *hops) hopList.push_back(hopData(hop));
    Data d;
    d.set("label", "Трассировка (" + protocols + ")");
    d.set("hops", hopList);
    list.push_back(std::move(d));
  }
  return list;
}

Data targetData(const checker::ServerCheck& check) {
  Data d;
  d.set("name", check.Name);
  d.set("host", check.Host);
  d.set("port", std::to_string(check.Port));
  d.set("failed", check.failed());
  d.set("checks", List{outcomeData(check.ICMP), outcomeData(check.TCP), outcomeData(check.UDP)});
  d.set("routes", routeData(check));
  return d;
}

std::string verdict(std::size_t targets, std::size_t failed) {
  if (targets == 0) return "нет проверенных целей";
  const std::string counted = "целей: " + std::to_string(targets);
  if (failed == 0) return "все проверки прошли, " + counted;
  return "✗ ОШИБКИ, " + counted + ", с ошибками: " + std::to_string(failed);
}

// A token is URL-safe text when we made it; anything else is percent-encoded
// so the link cannot leave the /r/ path.
std::string pathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string renderReportPage(const ReportMeta& meta, const checker::Report& report) {
  List targets;
  std::size_t failed = 0;
  for (const checker::ServerCheck& check : report.Servers) {
    if (check.failed()) ++failed;
    targets.push_back(targetData(check));
  }
  Data context;
  context.set("id", meta.ID);
  context.set("timestamp", report.Timestamp);
  context.set("created", formatUTCTime(meta.CreatedMs));
  context.set("updated", formatUTCTime(meta.UpdatedMs));
  context.set("player_ip", report.PlayerIP);
  context.set("version", report.Version);
  context.set("os", report.OS);
  context.set("any_failed", failed > 0);
  context.set("verdict", verdict(report.Servers.size(), failed));
  context.set("has_targets", !report.Servers.empty());
  context.set("targets", targets);
  return render(templates::report, context);
}

std::string renderSupportPage(const SupportPage& page) {
  List rows;
  for (const ReportListing& listing : page.Latest) {
    Data d;
    d.set("id", listing.Meta.ID);
    d.set("token", pathSegment(listing.Token));
    d.set("created", formatUTCTime(listing.Meta.CreatedMs));
    d.set("player_ip", listing.PlayerIP);
    d.set("targets", std::to_string(listing.Targets));
    d.set("failed_targets", std::to_string(listing.FailedTargets));
    d.set("failed", listing.FailedTargets > 0);
    rows.push_back(std::move(d));
  }
  Data context;
  context.set("query", page.Query);
  context.set("searched", page.Searched);
  context.set("has_latest", !page.Latest.empty());
  context.set("latest", rows);
  return render(templates::support, context);
}

std::string renderMessagePage(std::string_view title, std::string_view message) {
  Data context;
  context.set("title", std::string(title));
  context.set("message", std::string(message));
  return render(templates::message, context);
}

}  // namespace reportsvc
