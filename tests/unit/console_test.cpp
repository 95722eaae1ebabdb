/*
 * Compares, character for character, what printSummary and printTrace write with the text expected
 * of them. The helpers summary() and trace() each run one printer into an in-memory output and
 * return its text, and check() builds the server results that go in. The summary tests take their
 * route rows from trace(), so they hold the order of blocks and headings, while the layout of a
 * row is held by PrintTraceTest.
 */
#include "console/console.h"

#include <gtest/gtest.h>

namespace checker {
namespace {

const std::string kSeparator = "  ----------------------------------------------------\n";
const std::string kReportBlock = kSeparator +
                                 "  ID отчёта: R-1\n"
                                 "  Ссылка:    https://example.test/r/R-1\n"
                                 "\n"
                                 "  Передайте номер отчёта в техническую поддержку.\n" +
                                 kSeparator;

ServerCheck check(std::string name, std::string host, bool icmp, bool tcp, bool udp,
                  std::vector<HopInfo> hops = {}) {
  ServerCheck c;
  c.Name = std::move(name);
  c.Host = std::move(host);
  c.ICMP.OK = icmp;
  c.TCP.OK = tcp;
  c.UDP.OK = udp;
  // The ICMP route is filled in even when ICMP passed, whereas the TCP and UDP routes exist only
  // after a failure. A passed check can thus carry hops that the summary must leave out.
  c.ICMPTrace = hops;
  if (!tcp) c.TCPTrace = hops;
  if (!udp) c.UDPTrace = hops;
  return c;
}

std::string summary(const std::vector<ServerCheck>& checks, const std::string& id,
                    const std::string& url) {
  StringOutput out;
  printSummary(out, checks, id, url);
  return out.text();
}

std::string trace(const std::vector<HopInfo>& hops, const ServerNameMap& names = {}) {
  StringOutput out;
  printTrace(out, hops, "      ", names);
  return out.text();
}

TEST(SummaryTest, NothingFailedAndNoReport) {
  EXPECT_EQ(summary({check("A", "192.0.2.1", true, true, true)}, "", ""), "");
  EXPECT_EQ(summary({}, "", "https://example.test/r/1"), "");
}

TEST(SummaryTest, NothingFailedWithReportShowsOnlyTheBlock) {
  EXPECT_EQ(
      summary({check("A", "192.0.2.1", true, true, true)}, "R-1", "https://example.test/r/R-1"),
      kReportBlock);
}

TEST(SummaryTest, ICMPFailureShowsTheRouteThreeTimes) {
  std::vector<HopInfo> hops;
  for (int i = 1; i <= 5; ++i) hops.push_back({i, "198.51.100." + std::to_string(i), "", i, false});
  // Rendered without server names, which fits because no hop here has the checked server's
  // address.
  std::string route = trace(hops);
  EXPECT_EQ(summary({check("Main", "192.0.2.10", false, false, false, hops)}, "", ""),
            kSeparator +
                "  Трассировки до недоступных узлов:\n\n  > Main\n    ICMP трассировка:\n" + route +
                "    TCP трассировка:\n" + route + "    UDP трассировка:\n" + route + "\n");
}

TEST(SummaryTest, OnlyTheFailedChecksRouteAndEmptyTraces) {
  std::vector<HopInfo> hops = {{1, "198.51.100.1", "", 3, false}};
  // Good passed everything and gets no entry although it carries an ICMP route. UdpOnly has an
  // ICMP route too but shows just the UDP one. NoRoute failed all three checks without a single
  // hop, so its name stands with no trace headings under it.
  std::string text = summary({check("Good", "192.0.2.1", true, true, true, hops),
                              check("UdpOnly", "192.0.2.2", true, true, false, hops),
                              check("NoRoute", "192.0.2.3", false, false, false)},
                             "R-1", "https://example.test/r/R-1");
  EXPECT_EQ(text, kSeparator + "  Трассировки до недоступных узлов:\n\n" +
                      "  > UdpOnly\n    UDP трассировка:\n" + trace(hops) + "\n" +
                      "  > NoRoute\n\n" + kReportBlock);
}

TEST(SummaryTest, EmptyIDWithURLPrintsNoBlock) {
  EXPECT_EQ(summary({check("A", "192.0.2.1", true, true, true)}, "", "https://x"), "");
}

TEST(SummaryTest, EmptyNameStillGetsItsLine) {
  EXPECT_EQ(summary({check("", "192.0.2.1", false, false, false)}, "", ""),
            kSeparator + "  Трассировки до недоступных узлов:\n\n  > \n\n");
}

TEST(PrintTraceTest, Labels) {
  // First and Later share an address, and the later entry in the list wins.
  ServerNameMap names = buildServerNameMap({check("First", "192.0.2.10", true, true, true),
                                            check("Other", "192.0.2.20", true, true, true),
                                            check("Later", "192.0.2.10", true, true, true),
                                            check("ByName", "game.example", true, true, true)});
  EXPECT_EQ(names.at("192.0.2.10"), "Later");
  // A server name in brackets replaces both the reverse name and the address, so gw.example does
  // not appear. Without a reverse name the bare address is shown, and the last hop, which has no
  // address, prints stars and no time.
  EXPECT_EQ(trace({{1, "192.0.2.10", "gw.example", 4, false},
                   {2, "192.0.2.20", "", 5, false},
                   {3, "198.51.100.7", "core.example", 6, false},
                   {4, "198.51.100.8", "", 0, false},
                   {12, "", "", 0, true}},
                  names),
            "       1  [Later]                                   4 мс\n"
            "       2  [Other]                                   5 мс\n"
            "       3  core.example (198.51.100.7)               6 мс\n"
            "       4  198.51.100.8                              0 мс\n"
            "      12  *   *   *\n");
}

TEST(PrintTraceTest, WidthsCountCodePointsAndNeverCut) {
  std::string longName(45, 'n');
  // The label column is 40 wide. This label has 45 + 15 = 60 characters, so it is kept whole and
  // still followed by the two spaces before the time.
  EXPECT_EQ(trace({{7, "198.51.100.7", longName, 9, false}}),
            "       7  " + longName + " (198.51.100.7)  9 мс\n");
  // 10 Cyrillic letters take 10 columns, not 20 bytes.
  EXPECT_EQ(trace({{1, "198.51.100.1", "", 1, false}}, {{"198.51.100.1", "Москва-Сев"}}),
            "       1  [Москва-Сев]" + std::string(28, ' ') + "  1 мс\n");
  // A hostile reverse name is neutralised; each replacement is one column.
  EXPECT_EQ(trace({{1, "198.51.100.1", "a\x1b[2Jb", 1, false}}),
            "       1  a\xEF\xBF\xBD[2Jb (198.51.100.1)" + std::string(19, ' ') + "  1 мс\n");
  EXPECT_EQ(trace({{-1, "198.51.100.1", "", 1, false}}),
            "      -1  198.51.100.1" + std::string(28, ' ') + "  1 мс\n");
}

TEST(PaddingTest, Table) {
  EXPECT_EQ(padRight("", 3), "   ");
  EXPECT_EQ(padRight("abcd", 3), "abcd");
  // Two letters but four bytes: one space is added to reach three columns, where a byte count
  // would add none.
  EXPECT_EQ(padRight("дд", 3), "дд ");
  EXPECT_EQ(padLeft(5, 2), " 5");
  EXPECT_EQ(padLeft(123, 2), "123");
}

}  // namespace
}  // namespace checker
