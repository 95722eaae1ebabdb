/*
 * Turns check results into aligned console text and writes it to a ConsoleOutput. The summary
 * first maps target hosts to names, then prints the routes of failed checks with that map, and
 * ends with the report's ID and link. Names, hop labels, the ID and the link pass through
 * neutralise before they are written. No state is kept between calls.
 */
#include "console/console.h"

#include "base/text.h"

namespace checker {

namespace {

const std::string kSeparator = "  " + std::string(52, '-');
constexpr std::string_view kTraceIndent = "      ";

}  // namespace

void printLine(ConsoleOutput& out, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  out.write(line);
}

// Counts code points because a Cyrillic letter takes two bytes in UTF-8: "мс" is 4 bytes but 2
// columns, so padding by bytes would break the alignment.
std::string padRight(std::string_view text, std::size_t width) {
  std::string padded(text);
  std::size_t count = codePointCount(text);
  if (count < width) padded.append(width - count, ' ');
  return padded;
}

std::string padLeft(std::int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

ServerNameMap buildServerNameMap(const std::vector<ServerCheck>& checks) {
  ServerNameMap names;
  for (const ServerCheck& check : checks) {
    // Empty hosts are left out; otherwise a hop with an empty IP would be labelled with that
    // target's name.
    if (!check.Host.empty()) names[check.Host] = check.Name;
  }
  return names;
}

void printTrace(ConsoleOutput& out, const std::vector<HopInfo>& hops, std::string_view indent,
                const ServerNameMap& names) {
  for (const HopInfo& hop : hops) {
    std::string line(indent);
    line += padLeft(hop.TTL, 2);
    if (hop.Lost) {
      line += "  *   *   *\n";
      out.write(line);
      continue;
    }
    std::string label;
    // A target's name wins over the hop's own host name. The lookup is by IP text, so it matches
    // only targets whose Host is written as an address.
    if (auto found = names.find(hop.IP); found != names.end()) {
      label = "[" + found->second + "]";
    } else if (!hop.Host.empty()) {
      label = hop.Host + " (" + hop.IP + ")";
    } else {
      label = hop.IP;
    }
    // Names and hop names come from outside: neutralise before measuring so
    // that every replacement counts as one column.
    line += "  " + padRight(neutralise(label), 40) + "  " + std::to_string(hop.Ms) + " мс\n";
    out.write(line);
  }
}

void printSummary(ConsoleOutput& out, const std::vector<ServerCheck>& checks, const std::string& id,
                  const std::string& url) {
  // Built from all checks, not just failed ones, so a route passing through a working target shows
  // its name too.
  ServerNameMap names = buildServerNameMap(checks);
  bool anyFailed = false;
  for (const ServerCheck& check : checks) anyFailed = anyFailed || check.failed();

  if (anyFailed) {
    printLine(out, kSeparator);
    printLine(out, "  Трассировки до недоступных узлов:");
    out.write("\n");
    for (const ServerCheck& check : checks) {
      if (!check.failed()) continue;
      printLine(out, "  > " + neutralise(check.Name));
      struct Section {
        const ProtoResult& Result;
        const std::vector<HopInfo>& Hops;
        const char* Heading;
      };
      const Section sections[] = {
          {check.ICMP, check.ICMPTrace, "    ICMP трассировка:"},
          {check.TCP, check.TCPTrace, "    TCP трассировка:"},
          {check.UDP, check.UDPTrace, "    UDP трассировка:"},
      };
      for (const Section& section : sections) {
        // A protocol that passed, or has no hops, prints nothing, so a failed target may show only
        // its name.
        if (section.Result.OK || section.Hops.empty()) continue;
        printLine(out, section.Heading);
        printTrace(out, section.Hops, kTraceIndent, names);
      }
      out.write("\n");
    }
  }

  if (!id.empty()) {
    printLine(out, kSeparator);
    printLine(out, "  ID отчёта: " + neutralise(id));
    printLine(out, "  Ссылка:    " + neutralise(url));
    out.write("\n");
    printLine(out, "  Передайте номер отчёта в техническую поддержку.");
    printLine(out, kSeparator);
  }
}

}  // namespace checker
