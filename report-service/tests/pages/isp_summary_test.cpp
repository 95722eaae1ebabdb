// The text support sends to a provider, byte for byte for a fixed report:
// UTC time, each failing target with its verdict in English and Russian,
// the route as mtr shows it, where it breaks; the player's address only
// when asked for; nothing of other players.
#include "pages/isp_summary.h"

#include <gtest/gtest.h>

#include "diagnosis/diagnosis.h"
#include "pages/pages.h"

namespace reportsvc {
namespace {

// Three targets: one that answers nothing, one that passes, and one where TCP alone fails. The
// passing one must not appear in the text.
checker::Report fixedReport() {
  checker::ServerCheck lost;
  lost.Name = "Frankfurt-1";
  lost.Host = "203.0.113.10";
  lost.Port = 27015;
  lost.ICMP = {false, 0, "таймаут"};
  // Checks that were skipped because ICMP failed count as failed: the expected text says "TCP
  // failed, UDP failed" for this target.
  lost.TCP = lost.UDP = {false, 0, "пропущено (нет ICMP)"};
  // Hop 4 carries an escape character in its name, as a hostile DNS record could, and hops 5 and 6
  // are silent, so the route breaks after hop 4.
  lost.ICMPTrace = {{1, "192.168.1.1", "router.lan", 1, false},
                    {2, "100.64.0.1", "", 6, false},
                    {3, "198.51.100.1", "ae-12.r02.frnkge13.de.bb.gin.ntt.net", 9, false},
                    {4, "192.0.2.77", "core7.transit.example\x1b[2J", 14, false},
                    {5, "", "", 0, true},
                    {6, "", "", 0, true}};
  // All three checks have the same route, and the expected text shows it once.
  lost.TCPTrace = lost.UDPTrace = lost.ICMPTrace;
  checker::ServerCheck fine;
  fine.Name = "Moscow-2";
  fine.Host = "203.0.113.20";
  fine.Port = 27016;
  fine.ICMP = {true, 31, ""};
  fine.TCP = {true, 33, ""};
  // A success in 0 ms is printed as "<1 ms". It shows in the text through the copy made for
  // Amsterdam-3.
  fine.UDP = {true, 0, ""};
  // Keeps port 27016, the 31 ms ICMP answer and the UDP answer of the passing target, so the TCP
  // failure set below is the only thing wrong with it.
  checker::ServerCheck blocked = fine;
  blocked.Name = "Amsterdam-3";
  blocked.Host = "203.0.113.30";
  blocked.TCP = {false, 0, "таймаут"};
  blocked.ICMPTrace = {{1, "192.168.1.1", "router.lan", 1, false},
                       {2, "203.0.113.30", "", 12, false}};
  checker::Report report = checker::reportTemplate();
  // Three hours ahead of UTC, so the text must say 09:26:53.
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "198.51.6.7";
  report.Servers = {lost, fine, blocked};
  return report;
}

ReportDiagnosis fixedDiagnosis(const checker::Report& report) {
  ReportDiagnosis diagnosis = diagnoseReport(report, AddressBlocks::parse("203.0.113.0/24").Value);
  // Owners as an owner table gives them, and a comparison with other
  // players the text must leave out.
  diagnosis.PlayerOwner = IPOwner{2914, "NTT America, Inc."};
  // One slot for each hop of the route, needed before slots 2 and 3, that is hops 3 and 4, can be
  // filled. The slots left empty print as "-" for a hop that answered and as blank for a silent
  // one.
  diagnosis.Targets[0].HopOwners.resize(diagnosis.Targets[0].Route.size());
  diagnosis.Targets[0].HopOwners[2] = IPOwner{2914, "NTT America, Inc."};
  diagnosis.Targets[0].HopOwners[3] = IPOwner{64999, "Example Transit"};
  diagnosis.Targets[0].Peers = PeerComparison{6, 6, 0, 0};
  diagnosis.Targets[0].PeersText = "не отвечает у 6 из 6 игроков вашей сети";
  return diagnosis;
}

// The bytes EF BF BD are U+FFFD, which takes the place of the escape character. It counts as one
// column, not three: the name of hop 4 is 25 characters wide and gets 13 spaces, which lines it up
// with the 36 characters and two spaces of hop 3. Widths are worked out for each target, so the
// second table is narrower. That route reaches the target itself and has no "Breaks" line.
const char* const kExpected =
    "Quorvel network check, report E88VF8GZ\n"
    "Time:   2026-03-14 09:26:53 UTC\n"
    "Player network: AS2914 NTT America, Inc.\n"
    "----------------------------------------\n"
    "Target: Frankfurt-1 203.0.113.10:27015\n"
    "Verdict (en): The host does not answer: the route ends after hop 4, 192.0.2.77 "
    "(core7.transit.example\xEF\xBF\xBD[2J), in a transit network; nothing answers beyond it.\n"
    "Вердикт (ru): Узел не отвечает: маршрут обрывается после хопа 4, 192.0.2.77 "
    "(core7.transit.example\xEF\xBF\xBD[2J), в транзитной сети; дальше никто не отвечает.\n"
    "Checks: ICMP failed, TCP failed, UDP failed\n"
    "Route:\n"
    "  Hop  Address       Name                                  Owner                     Reply\n"
    "    1  192.168.1.1   router.lan                            -                         1 ms\n"
    "    2  100.64.0.1    -                                     -                         6 ms\n"
    "    3  198.51.100.1  ae-12.r02.frnkge13.de.bb.gin.ntt.net  AS2914 NTT America, Inc.  9 ms\n"
    "    4  192.0.2.77    core7.transit.example\xEF\xBF\xBD[2J             AS64999 Example Transit "
    "  "
    "14 ms  <- last reply\n"
    "    5  *                                                                             no "
    "reply\n"
    "    6  *                                                                             no "
    "reply\n"
    "Breaks: after hop 4, 192.0.2.77 (core7.transit.example\xEF\xBF\xBD[2J); no hop beyond it "
    "answers.\n"
    "----------------------------------------\n"
    "Target: Amsterdam-3 203.0.113.30:27016\n"
    "Verdict (en): The host and UDP answer, TCP to the game port does not: TCP is blocked on the "
    "way.\n"
    "Вердикт (ru): Узел и UDP отвечают, TCP до игрового порта нет: TCP блокируется по пути.\n"
    "Checks: ICMP ok 31 ms, TCP failed, UDP ok <1 ms\n"
    "Route:\n"
    "  Hop  Address       Name        Owner  Reply\n"
    "    1  192.168.1.1   router.lan  -      1 ms\n"
    "    2  203.0.113.30  -           -      12 ms\n";

TEST(ISPSummary, FixedReportByteForByte) {
  const checker::Report report = fixedReport();
  const ReportDiagnosis diagnosis = fixedDiagnosis(report);
  // The false leaves out the player's address; the network's owner is printed all the same.
  EXPECT_EQ(ispSummary(report, diagnosis, {"E88VF8GZ", false}), kExpected);
}

TEST(ISPSummary, PlayerAddressOnlyWhenAskedAndNeverOtherPlayers) {
  const checker::Report report = fixedReport();
  const ReportDiagnosis diagnosis = fixedDiagnosis(report);
  const std::string without = ispSummary(report, diagnosis, {"E88VF8GZ", false});
  const std::string with = ispSummary(report, diagnosis, {"E88VF8GZ", true});
  EXPECT_EQ(without.find("198.51.6.7"), std::string::npos);
  EXPECT_NE(with.find("\nPlayer: 198.51.6.7\n"), std::string::npos);
  for (const std::string& text : {without, with}) {
    // Both fragments come from the PeersText set in fixedDiagnosis, so finding either would mean
    // that the comparison with other players leaked into the text.
    EXPECT_EQ(text.find("6 из 6"), std::string::npos);
    EXPECT_EQ(text.find("игроков"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  // On the page: the same text, escaped, in its block.
  const std::string page = renderReportPage({"E88VF8GZ", 0, 0}, report, diagnosis);
  // Every line of the text, in order, and nothing else inside the block.
  const std::size_t open = page.find("<pre class=\"isp\">");
  ASSERT_NE(open, std::string::npos);
  const std::size_t from = open + std::string("<pre class=\"isp\">").size();
  std::string shown = page.substr(from, page.find("</pre>", from) - from);
  // Only "&lt;" is turned back, which is enough because this report's text has no other character
  // that HTML escapes; its "<" comes from "<1 ms" and "<- last reply". A report with an ampersand
  // or a quote in it would need more undone here.
  for (std::size_t at = shown.find("&lt;"); at != std::string::npos; at = shown.find("&lt;"))
    shown.replace(at, 4, "<");
  // The page must show the version without the player's address and offer the other one only by
  // the link checked next.
  EXPECT_EQ(shown, without);
  EXPECT_NE(page.find("<a href=\"?player=1\">"), std::string::npos);
}

// The offset is subtracted, across a day or a year if need be: 01:00 at +05:30 is 19:30 the day
// before, and 22:00 on 31 December at -04:00 is 02:00 on 1 January. A time without a zone, a month
// 13 and plain words give an empty string.
TEST(ISPSummary, TimesInUTC) {
  struct Case {
    const char* Given;
    const char* UTC;
  } cases[] = {
      {"2026-03-14T12:26:53+03:00", "2026-03-14 09:26:53 UTC"},
      {"2026-03-14T01:00:00+05:30", "2026-03-13 19:30:00 UTC"},
      {"2026-12-31T22:00:00-04:00", "2027-01-01 02:00:00 UTC"},
      {"2026-03-14T09:26:53Z", "2026-03-14 09:26:53 UTC"},
      {"2026-03-14 09:26:53", ""},
      {"2026-13-14T09:26:53+00:00", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timestampInUTC(c.Given), c.UTC) << c.Given;
}

}  // namespace
}  // namespace reportsvc
