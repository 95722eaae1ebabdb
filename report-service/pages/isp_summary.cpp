/*
 * Turns a report and its diagnosis into a plain text summary for a network operator. The entry
 * point walks the report's servers and the diagnosis's targets side by side by index, skips those
 * whose kind is not a failing one, and appends a block of verdict, checks and route to one growing
 * string. Wording and layout are split: one group of helpers builds an English and a Russian
 * sentence from a verdict, another lays the hops out as an aligned table. Hops are referred to by
 * index into the verdict's route, and the helpers check that index before using it. Strings from
 * the report and the owner lookup are neutralised just before they are joined in. No state is kept
 * between calls.
 */
#include "pages/isp_summary.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "base/text.h"
#include "diagnosis/ip_owners.h"

namespace reportsvc {
namespace {

// Between the targets: a line of its own that survives any copy (a blank
// one would not on the page, whose lines are values).
constexpr const char* kRule = "----------------------------------------";

// One line of outside text: nothing in it may start a line of its own or
// turn the text around.
std::string plain(std::string_view text) {
  return checker::neutralise(text);
}

// Pads on the right, counting code points rather than bytes, so a name in Cyrillic lines up with
// one in ASCII. Text already at or over the width comes back unchanged, which also keeps the
// unsigned subtraction from wrapping. "ab" at width 5 gets three spaces.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t points = checker::codePointCount(text);
  return points >= width ? text : text + std::string(width - points, ' ');
}

std::string replyText(const checker::HopInfo& hop) {
  // Lost is tested before the time: a lost hop whose time is 0 would otherwise read as a very fast
  // reply.
  if (hop.Lost) return "no reply";
  if (hop.Ms <= 0) return "<1 ms";
  return std::to_string(hop.Ms) + " ms";
}

// The phrase is placed after "the route ends after hop N, " and so has no capital or full stop.
// Silent leaves the switch and shares the last return with any value no case names.
const char* segmentEnglish(Segment where) {
  switch (where) {
    case Segment::Player:
      return "in the player's home network";
    case Segment::PlayerISP:
      return "in the player's provider's network";
    case Segment::Provider:
      return "in the hosting provider's network";
    case Segment::Transit:
      return "in a transit network";
    case Segment::Target:
      return "at the target";
    case Segment::Silent:
      break;
  }
  return "where no hop answers";
}

// Must stay in step with the English phrases: both are put into the same verdict, one per
// language.
const char* segmentRussian(Segment where) {
  switch (where) {
    case Segment::Player:
      return "в домашней сети игрока";
    case Segment::PlayerISP:
      return "в сети провайдера игрока";
    case Segment::Provider:
      return "в сети хостинга";
    case Segment::Transit:
      return "в транзитной сети";
    case Segment::Target:
      return "у цели";
    case Segment::Silent:
      break;
  }
  return "там, где узлы не отвечают";
}

// "hop 4, 192.0.2.77 (core7.transit.example)" of the last hop that answered.
std::string endHopText(const TargetVerdict& verdict, const char* hopWord) {
  // EndHop is an index into Route, not a hop number. With EndHop 3 and a TTL of 4 at Route[3] the
  // text says "hop 4". An unset or out of range index gives an empty text.
  if (!verdict.EndHop || *verdict.EndHop >= verdict.Route.size()) return {};
  const checker::HopInfo& hop = verdict.Route[*verdict.EndHop];
  std::string text = std::string(hopWord) + " " + std::to_string(hop.TTL) + ", " + plain(hop.IP);
  if (!hop.Host.empty()) text += " (" + plain(hop.Host) + ")";
  return text;
}

// ", from hop 6, 192.0.2.77" where the reply times jump and stay high; empty
// when no hop is to blame.
std::string slowHopText(const TargetVerdict& verdict, const char* hopWord, const char* lead) {
  // The lead is passed in rather than written by the caller, so an empty result leaves the
  // sentence whole: "its replies come late" is followed directly by the full stop.
  if (!verdict.SlowHop || *verdict.SlowHop >= verdict.Route.size()) return {};
  const checker::HopInfo& hop = verdict.Route[*verdict.SlowHop];
  return std::string(lead) + hopWord + " " + std::to_string(hop.TTL) + ", " + plain(hop.IP);
}

// "192.0.2.1 and 192.0.2.2": the routers a loop circles between.
std::string loopText(const TargetVerdict& verdict, const char* joiner) {
  std::string text;
  for (std::size_t index : verdict.LoopHops) {
    // An index outside the route is skipped before the joiner is added, so no joiner is left
    // hanging.
    if (index >= verdict.Route.size()) continue;
    if (!text.empty()) text += joiner;
    text += plain(verdict.Route[index].IP);
  }
  // The mark fills the gap in "loops between ..." when no hop could be named.
  return text.empty() ? "?" : text;
}

// Both languages come out of one case, so a changed finding is reworded in the two together.
struct VerdictLines {
  std::string English, Russian;
};

// The end hop texts are built up front for both languages, though only RouteEnds uses them; for
// other findings they may be empty. The switch has no default, so a value without a case yields
// two empty lines.
VerdictLines verdictLines(const TargetVerdict& v) {
  const std::string hopEN = endHopText(v, "hop");
  const std::string hopRU = endHopText(v, "хопа");
  switch (v.What) {
    case Finding::Reachable:
      return {"The target answers ICMP, TCP and UDP: no fault on the route.",
              "Цель отвечает на ICMP, TCP и UDP: маршрут в порядке."};
    case Finding::PortClosed:
      return {"The host answers, but the game port is closed: TCP is refused and UDP fails.",
              "Узел отвечает, но игровой порт закрыт: TCP отклонён, UDP не проходит."};
    case Finding::WrongResponder:
      return {"The host answers, but something other than the game server answers on the port.",
              "Узел отвечает, но на порту отвечает не игровой сервер."};
    case Finding::TCPBlocked:
      return {"The host and UDP answer, TCP to the game port does not: TCP is blocked on the way.",
              "Узел и UDP отвечают, TCP до игрового порта нет: TCP блокируется по пути."};
    case Finding::UDPDropped:
      return {
          "The host and TCP answer, UDP to the game port gets no answer: UDP is dropped on "
          "the way.",
          "Узел и TCP отвечают, UDP до игрового порта без ответа: UDP теряется по пути."};
    case Finding::Slow:
      return {"The target answers ICMP, TCP and UDP, but its replies come late" +
                  slowHopText(v, "hop", ", from ") + ".",
              "Цель отвечает на ICMP, TCP и UDP, но с большой задержкой" +
                  slowHopText(v, "хопа", ", начиная с ") + "."};
    case Finding::ResponderSilent:
      return {
          "The host answers and takes the TCP connection, but the game server answers neither "
          "TCP nor UDP: the path is open, the fault is at the hosting.",
          "Узел отвечает и принимает TCP-соединение, но игровой сервер не отвечает ни по TCP, "
          "ни по UDP: путь открыт, сбой на стороне хостинга."};
    case Finding::RoutingLoop:
      return {"The host does not answer: the route loops between " + loopText(v, " and ") +
                  ", a routing loop.",
              "Узел не отвечает: маршрут зациклился между " + loopText(v, " и ") +
                  ", это петля маршрутизации."};
    case Finding::NotCheckable:
      return {
          "The host is listed by an IPv6 address, which the checker cannot probe: a fault "
          "of the server list, not of the route.",
          "Узел указан IPv6-адресом, а проверка идёт только по IPv4: это ошибка в списке "
          "серверов, а не обрыв маршрута."};
    case Finding::CheckFailed:
      return {"The host answers; a check of the game port failed.",
              "Узел отвечает; проверка игрового порта не прошла."};
    case Finding::PortsNotChecked:
      return {"The host answers; the time ran out before the game port was checked.",
              "Узел отвечает; время вышло до проверки игрового порта."};
    case Finding::RouteEnds:
      return {"The host does not answer: the route ends after " + hopEN + ", " +
                  segmentEnglish(v.EndSegment) + "; nothing answers beyond it.",
              "Узел не отвечает: маршрут обрывается после " + hopRU + ", " +
                  segmentRussian(v.EndSegment) + "; дальше никто не отвечает."};
    case Finding::HopLimit:
      return {
          "The host does not answer; the trace used all its hops without reaching it: a "
          "long route, not a break.",
          "Узел не отвечает; трассировка исчерпала хопы, не дойдя до него: маршрут длинный, "
          "это не обрыв."};
    case Finding::EchoDropped:
      return {"The route reaches the host, but it does not answer ICMP echo.",
              "Маршрут доходит до узла, но он не отвечает на ICMP-эхо."};
    case Finding::NoRoute:
      return {"The host does not answer and no hop of the route answered.",
              "Узел не отвечает, и ни один хоп маршрута не ответил."};
    case Finding::NotChecked:
      return {"The time ran out before any check.", "Время вышло до первой проверки."};
  }
  return {};
}

// A failed check shows only that it failed; the error text held in the result stays out of the
// summary.
std::string checkText(const char* name, const checker::ProtoResult& result) {
  if (result.OK)
    return std::string(name) + " ok " + (result.Ms <= 0 ? "<1" : std::to_string(result.Ms)) + " ms";
  return std::string(name) + " failed";
}

// Works in two passes: all cells are made first, because a column's width is known only once its
// longest cell is, and then the lines are written.
void appendRoute(std::string& out, const TargetVerdict& v) {
  struct Row {
    std::string Hop, Address, Name, Owner, Reply;
  };
  std::vector<Row> rows;
  // The titles are row 0 and count towards the widths, so a column is at least as wide as its
  // title.
  rows.push_back({"Hop", "Address", "Name", "Owner", "Reply"});
  for (std::size_t i = 0; i < v.Route.size(); ++i) {
    const checker::HopInfo& hop = v.Route[i];
    Row row;
    row.Hop = std::to_string(hop.TTL);
    row.Address = hop.Lost ? "*" : plain(hop.IP);
    row.Name = hop.Lost || hop.Host.empty() ? "-" : plain(hop.Host);
    // HopOwners may be shorter than the route or hold an empty entry; both show as a dash.
    row.Owner = i < v.HopOwners.size() && v.HopOwners[i] ? plain(ownerText(*v.HopOwners[i])) : "-";
    row.Reply = replyText(hop);
    // A lost hop has blanks in place of dashes here. They are still padded later, so "no reply"
    // stays in the reply column.
    if (hop.Lost) row.Name = row.Owner = "";
    rows.push_back(std::move(row));
  }
  // Four widths for five columns: the reply comes last and needs no padding.
  std::size_t widths[4] = {};
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], checker::codePointCount(row.Hop));
    widths[1] = std::max(widths[1], checker::codePointCount(row.Address));
    widths[2] = std::max(widths[2], checker::codePointCount(row.Name));
    widths[3] = std::max(widths[3], checker::codePointCount(row.Owner));
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // The hop number is aligned to the right: under the three letters of "Hop", hop 7 gets two
    // spaces before it, besides the indent. The subtraction cannot wrap, as the width is the
    // largest count among these same rows.
    std::string line = "  " + std::string(widths[0] - checker::codePointCount(row.Hop), ' ') +
                       row.Hop + "  " + padded(row.Address, widths[1]) + "  " +
                       padded(row.Name, widths[2]) + "  " + padded(row.Owner, widths[3]) + "  " +
                       row.Reply;
    // Row r shows Route[r - 1] because of the title row, so EndHop 3 marks rows[4]. Testing r > 0
    // first keeps the titles out of it.
    if (r > 0 && v.EndHop && *v.EndHop == r - 1 && v.What == Finding::RouteEnds)
      line += "  <- last reply";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
}

}  // namespace

// Checks the fixed positions of the separators, reads the numbers between them, then shifts the
// time by its offset. A fraction of a second does not fit the layout and gives an empty result.
std::string timestampInUTC(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
  auto number = [&](std::size_t at, std::size_t length, int& out) {
    if (at + length > text.size()) return false;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, out);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end must be compared too: "1:" is not a two-digit number.
    return error == std::errc() && end == text.data() + at + length;
  };
  int year, month, day, hour, minute, second;
  // The length is tested first, which makes the indexing after it valid: 19 characters of date and
  // time plus at least one of zone.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
      !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second))
    return {};
  int offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    int hours, minutes;
    // Positions 20 and 23 count from the start of the whole text, while zone starts at 19.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !number(20, 2, hours) || !number(23, 2, minutes) || hours > 23 || minutes > 59)
      return {};
    // The sign applies to hours and minutes together: -03:30 is -210 minutes.
    offset = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  }
  // timegm would carry a month 13 over into the next year instead of refusing it, so ranges are
  // checked here. Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return {};
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC whatever the machine's time zone. The offset is then taken
  // away: 12:26:53+03:00 loses 180 * 60 = 10800 seconds and becomes 09:26:53.
  const std::time_t utc = timegm(&parts) - static_cast<std::time_t>(offset) * 60;
  std::tm shown{};
  if (gmtime_r(&utc, &shown) == nullptr) return {};
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &shown);
  return out;
}

std::string ispSummary(const checker::Report& report, const ReportDiagnosis& diagnosis,
                       const ISPSummaryOptions& options) {
  std::string out = "Quorvel network check, report " + plain(options.ReportID) + "\n";
  const std::string utc = timestampInUTC(report.Timestamp);
  // A timestamp that does not convert is shown as it came and labelled, so the reader does not
  // take it for UTC.
  out += "Time:   " + (utc.empty() ? plain(report.Timestamp) + " (as the checker gave it)" : utc) +
         "\n";
  if (options.WithPlayerAddress) out += "Player: " + plain(report.PlayerIP) + "\n";
  // The owner of the player's network is printed even when the address is withheld.
  if (diagnosis.PlayerOwner)
    out += "Player network: " + plain(ownerText(*diagnosis.PlayerOwner)) + "\n";
  bool anyFailing = false;
  // Servers and Targets are paired by position, so they must be in the same order; the shorter one
  // ends the loop.
  for (std::size_t t = 0; t < report.Servers.size() && t < diagnosis.Targets.size(); ++t) {
    const TargetVerdict& v = diagnosis.Targets[t];
    if (!failingKind(v.Kind)) continue;
    anyFailing = true;
    const checker::ServerCheck& check = report.Servers[t];
    const VerdictLines lines = verdictLines(v);
    out += std::string(kRule) + "\nTarget: " + plain(check.Name) + " " + plain(check.Host) + ":" +
           std::to_string(check.Port) + "\n";
    out += "Verdict (en): " + lines.English + "\n";
    out += "Вердикт (ru): " + lines.Russian + "\n";
    out += "Checks: " + checkText("ICMP", check.ICMP) + ", " + checkText("TCP", check.TCP) + ", " +
           checkText("UDP", check.UDP) + "\n";
    if (v.Route.empty()) {
      out += "Route: none (the trace gave no hops)\n";
      continue;
    }
    out += "Route:\n";
    appendRoute(out, v);
    // Same condition as the "last reply" mark in the table, so the mark and this line appear
    // together. The range check ensures there is a hop to name.
    if (v.What == Finding::RouteEnds && v.EndHop && *v.EndHop < v.Route.size())
      out += "Breaks: after " + endHopText(v, "hop") + "; no hop beyond it answers.\n";
  }
  if (!anyFailing) out += std::string(kRule) + "\nEvery target answered: nothing to report.\n";
  return out;
}

}  // namespace reportsvc
