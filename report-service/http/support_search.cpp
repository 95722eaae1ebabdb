/*
 * Turns the raw query fields of the support list into a checked search, and such a search back
 * into a query string. readSupportSearch keeps the fields as typed and puts their parsed form
 * under Search, so supportSearchQuery can repeat what was entered. A bad field does not stop the
 * reading: the first message stays in Error, which tells whether Search can be relied on.
 */
#include "http/support_search.h"

#include <charconv>
#include <ctime>

#include "base/ip_address.h"
#include "diagnosis/network_of.h"
#include "diagnosis/quality_verdict.h"
#include "pages/page_format.h"
#include "storage/identifiers.h"

namespace reportsvc {
namespace {

// The whole text must be one decimal number that fits; empty text, a leading space or a plus sign
// fails. On false, out may still have changed: "12x" leaves 12 in it.
bool number(std::string_view text, std::int64_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "2026-03-14", "2026-03-14T09:20", "2026-03-14 09:20[:ss]", UTC. dateOnly
// tells the caller a day was given without a time.
bool utcTime(std::string_view text, std::int64_t& ms, bool& dateOnly) {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes first because the fixed positions 4 and 7 are read right after it.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!number(text.substr(0, 4), year) || !number(text.substr(5, 2), month) ||
      !number(text.substr(8, 2), day))
    return false;
  dateOnly = text.size() == 10;
  if (!dateOnly) {
    // 16 characters reach to the minutes, 19 to the seconds.
    if ((text.size() != 16 && text.size() != 19) || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':')
      return false;
    if (!number(text.substr(11, 2), hour) || !number(text.substr(14, 2), minute)) return false;
    if (text.size() == 19 && (text[16] != ':' || !number(text.substr(17, 2), second))) return false;
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  std::tm parts{};
  parts.tm_year = static_cast<int>(year - 1900);
  parts.tm_mon = static_cast<int>(month - 1);
  parts.tm_mday = static_cast<int>(day);
  parts.tm_hour = static_cast<int>(hour);
  parts.tm_min = static_cast<int>(minute);
  parts.tm_sec = static_cast<int>(second);
  // timegm reads the fields as UTC and writes the normalised date back: 2026-02-31 turns into 3
  // March, so tm_mday becomes 3 and no longer matches day.
  const std::time_t seconds = timegm(&parts);
  if (parts.tm_mday != day) return false;  // 31 February rolled over
  ms = static_cast<std::int64_t>(seconds) * 1000;
  return true;
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
bool target(std::string_view text, std::string& host, std::int64_t& port) {
  port = 0;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !number(rest.substr(1), port))) return false;
  } else {
    const std::size_t colon = text.find(':');
    // Exactly one colon separates a port. With two or more, as in 2001:db8::1, the whole text is
    // the host and port stays 0.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      host = std::string(text.substr(0, colon));
      if (!number(text.substr(colon + 1), port)) return false;
    } else {
      host = std::string(text);
    }
  }
  if (host.empty() || host.size() > 253 || port < 0 || port > 65535) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#') return false;
  // A host that parses as an address takes the formatter's spelling, as the player address does
  // below; a name stays as typed.
  if (auto address = checker::parseIPAddress(host)) host = checker::formatIPAddress(*address);
  return true;
}

}  // namespace

SupportSearch readSupportSearch(const std::function<std::string(std::string_view)>& value) {
  SupportSearch s;
  s.ID = value("id");
  s.Address = value("address");
  s.Network = value("network");
  s.Target = value("target");
  s.From = value("from");
  s.To = value("to");
  const std::string failing = value("failing");
  s.FailingOnly = failing == "1" || failing == "on";
  const std::string lag = value("lag");
  s.LagOnly = lag == "1" || lag == "on";
  const std::string page = value("page");
  auto refuse = [&](const std::string& why) {
    // Later messages are dropped, so the user sees the first problem in the order of the checks
    // here.
    if (s.Error.empty()) s.Error = why;
  };
  if (!page.empty() && (!number(page, s.Page) || s.Page < 1 || s.Page > 100000)) {
    refuse("Номер страницы — целое число от 1.");
    // A failed parse or range check can leave the bad number in Page, and the offset below is
    // computed from it.
    s.Page = 1;
  }
  if (!s.ID.empty()) {
    s.Search.ID = normaliseReportID(s.ID);
    if (s.Search.ID.empty()) refuse("ID отчёта — 8 знаков.");
  }
  if (!s.Address.empty()) {
    auto address = checker::parseIPAddress(s.Address);
    if (address) {
      s.Search.ClientAddress = checker::formatIPAddress(*address);
    } else {
      refuse("Адрес игрока — IPv4 или IPv6 адрес.");
    }
  }
  if (!s.Network.empty()) {
    const std::string_view text = s.Network;
    s.Search.ClientNetwork = networkOf(text.substr(0, text.find('/')));
    if (s.Search.ClientNetwork.empty()) refuse("Сеть — адрес или блок, например 198.51.0.0/16.");
  }
  if (!s.Target.empty() && !target(s.Target, s.Search.TargetHost, s.Search.TargetPort))
    refuse("Цель — узел или узел:порт.");
  bool dateOnly = false;
  if (!s.From.empty() && !utcTime(s.From, s.Search.FromMs, dateOnly))
    refuse("Время — в виде 2026-03-14 или 2026-03-14T09:20 (UTC).");
  if (!s.To.empty()) {
    if (utcTime(s.To, s.Search.ToMs, dateOnly)) {
      // A bare day means midnight at its start, so 2026-03-14 is moved to 2026-03-15 00:00 to take
      // in the whole day. dateOnly was set by this very call, not left over from From.
      if (dateOnly) s.Search.ToMs += 24 * 60 * 60 * 1000;
    } else {
      refuse("Время — в виде 2026-03-14 или 2026-03-14T09:20 (UTC).");
    }
  }
  s.Search.FailingOnly = s.FailingOnly;
  if (s.LagOnly)
    for (QualityKind kind : kLagKinds) s.Search.QualityKinds.push_back(qualityKindKey(kind));
  // One row more than a page holds, so that a full result shows another page follows. The offset
  // still steps by whole pages: page 3 skips two of them.
  s.Search.Limit = kSupportPageSize + 1;
  s.Search.Offset = (s.Page - 1) * kSupportPageSize;
  s.Filtered = !s.Address.empty() || !s.Network.empty() || !s.Target.empty() || !s.From.empty() ||
               !s.To.empty() || s.FailingOnly || s.LagOnly || s.Page > 1;
  return s;
}

// Builds on the typed fields, leaving out empty ones. The page comes from the argument, not from
// search, so the same search can link to other pages; page 1 is left out.
std::string supportSearchQuery(const SupportSearch& search, std::int64_t page) {
  std::string query;
  auto add = [&](const char* name, const std::string& text) {
    if (text.empty()) return;
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += percentEncode(text, ":");
  };
  add("id", search.ID);
  add("address", search.Address);
  add("network", search.Network);
  add("target", search.Target);
  add("from", search.From);
  add("to", search.To);
  add("failing", search.FailingOnly ? "1" : "");
  add("lag", search.LagOnly ? "1" : "");
  add("page", page > 1 ? std::to_string(page) : "");
  return query;
}

}  // namespace reportsvc
