// TEMPORARY minimal pages until the templated pages are merged: deleted then.
// Escapes everything so even this stand-in shows report texts as text.
#include <string>

#include "pages.h"

namespace reportsvc {
namespace {

// Both quote characters are replaced too, so the result also fits inside a quoted attribute. The
// text is walked once and the output is not looked at again, so the "&" that starts a new entity
// is not escaped a second time.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters come through here unchanged.
        out += c;
    }
  }
  return out;
}

}  // namespace

// Texts go through escapeHTML one by one while the markup around them is literal, so a new text
// field has to be wrapped the same way.
std::string renderReportPage(const ReportMeta& meta, const checker::Report& report) {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Report " +
                     escapeHTML(meta.ID) + "</title></head><body><h1>Report " +
                     escapeHTML(meta.ID) + "</h1><p>" + escapeHTML(report.PlayerIP) + " " +
                     escapeHTML(report.Version) + " " + escapeHTML(report.OS) + "</p><ul>";
  for (const auto& check : report.Servers) {
    page += "<li>" + escapeHTML(check.Name) + " " + escapeHTML(check.Host) + ":" +
            std::to_string(check.Port) + (check.failed() ? " FAILED" : " ok");
    for (const auto& hop : check.ICMPTrace)
      page += " [" + escapeHTML(hop.IP) + " " + escapeHTML(hop.Host) + "]";
    page += "</li>";
  }
  return page + "</ul></body></html>";
}

std::string renderSupportPage(const SupportPage& page) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Support</title></head><body>";
  // The query is echoed as it was typed, so it needs escaping as much as stored text does.
  if (page.Searched) out += "<p>No report " + escapeHTML(page.Query) + "</p>";
  out += "<ul>";
  for (const auto& row : page.Latest)
    out += "<li><a href=\"/r/" + escapeHTML(row.Token) + "\">" + escapeHTML(row.Meta.ID) + "</a> " +
           escapeHTML(row.PlayerIP) + "</li>";
  return out + "</ul></body></html>";
}

// Both arguments are taken as plain text: markup in them would be shown, not applied.
std::string renderMessagePage(std::string_view title, std::string_view message) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
         "</title></head><body><h1>" + escapeHTML(title) + "</h1><p>" + escapeHTML(message) +
         "</p></body></html>";
}

}  // namespace reportsvc
