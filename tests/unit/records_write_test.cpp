/*
 * Fixes the exact text that writeReport produces. The tests fill a Report, often through the small
 * builders hop and outcome, and compare the output with literal JSON, so member order, omitted
 * members and escaping all count. Single texts are checked by passing them through one member of
 * an otherwise empty report and cutting the rest away. The final tests go to the ends of the
 * integer range and to long input made of all byte values, where general properties are checked in
 * place of the full text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "base/text.h"
#include "formats/records.h"

namespace checker {
namespace {

HopInfo hop(std::int64_t ttl, std::string ip, std::string host = "", std::int64_t ms = 0,
            bool lost = false) {
  HopInfo h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Host = std::move(host);
  h.Ms = ms;
  h.Lost = lost;
  return h;
}

// As with hop, an argument left at its default does not appear in the output: outcome(false) is
// written as {"ok":false}.
ProtoResult outcome(bool ok, std::int64_t ms = 0, std::string err = "") {
  return ProtoResult{ok, ms, std::move(err)};
}

// The document after one target: ICMP 12 ms, TCP failed, UDP under a
// millisecond, three hops of which the second was lost.
TEST(WriteReportTest, ExampleDocument) {
  Report report;
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.OS = "windows/amd64";
  report.Version = "2.0.13";
  report.PlayerIP = "203.0.113.5";
  ServerCheck check;
  check.Name = "Москва #1";
  check.Host = "192.0.2.10";
  check.Port = 27015;
  check.ICMP = outcome(true, 12);
  check.TCP = outcome(false, 0, "нет ответа");
  // Under a millisecond is held as 0, so the expected text has "ok":true and no "ms".
  check.UDP = outcome(true, 0);
  check.ICMPTrace = {hop(1, "198.51.100.1"), hop(2, "", "", 0, true),
                     hop(3, "192.0.2.10", "game1.example.net", 11)};
  // Copied once the ICMP hops are in place. UDPTrace stays empty, and the expected text therefore
  // has no "udp_trace".
  check.TCPTrace = check.ICMPTrace;
  report.Servers.push_back(check);

  // Compares the whole document, so a change in member order or added white space fails here.
  EXPECT_EQ(
      writeReport(report),
      R"({"timestamp":"2025-03-14T09:26:53+03:00","os":"windows/amd64","version":"2.0.13",)"
      R"("player_ip":"203.0.113.5","servers":[{"name":"Москва #1","host":"192.0.2.10",)"
      R"("port":27015,"icmp":{"ok":true,"ms":12},"tcp":{"ok":false,"err":"нет ответа"},)"
      R"("udp":{"ok":true},"icmp_trace":[{"ttl":1,"ip":"198.51.100.1"},{"ttl":2,"lost":true},)"
      R"({"ttl":3,"ip":"192.0.2.10","host":"game1.example.net","ms":11}],)"
      R"("tcp_trace":[{"ttl":1,"ip":"198.51.100.1"},{"ttl":2,"lost":true},)"
      R"({"ttl":3,"ip":"192.0.2.10","host":"game1.example.net","ms":11}]}]})");
}

// Shows which fields the template fills and which the caller has to set. The version is a literal,
// so it must change together with the program's version; OS is only required not to be empty.
TEST(WriteReportTest, TemplateCarriesVersion) {
  Report report = reportTemplate();
  EXPECT_EQ(report.Version, "2.0.13");
  EXPECT_FALSE(report.OS.empty());
  EXPECT_TRUE(report.Timestamp.empty());
  EXPECT_TRUE(report.PlayerIP.empty());
  EXPECT_TRUE(report.Servers.empty());
}

// The JSON string that the writer makes of one text.
std::string written(std::string_view text) {
  Report report;
  // The member serves as a carrier for arbitrary text; the writer does not check that it is an
  // address.
  report.PlayerIP = std::string(text);
  std::string out = writeReport(report);
  const std::string prefix = R"({"timestamp":"","os":"","version":"","player_ip":)";
  const std::string suffix = R"(,"servers":[]})";
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  // Cannot be an ASSERT, because those return without a value and this function returns a string.
  // If the output is shorter than the suffix, the subtraction below wraps and substr throws.
  EXPECT_GE(out.size(), prefix.size() + suffix.size());
  EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix);
  // What remains is the JSON string with its quotes.
  return out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
}

TEST(WriteReportTest, Escapes) {
  const struct {
    const char* Label;
    std::string Text;
    std::string JSON;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"ESC lower-case hex", "\x1B[0m", R"("\u001b[0m")"},
      {"VT and US", "\x0B\x1F", R"("\u000b\u001f")"},
      {"DEL stays raw", "\x7F", "\"\x7F\""},
      {"HTML characters", "<a href='x'>&amp;</a>",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"U+2027 and U+202A stay raw", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"Cyrillic raw", "пропущено (нет ICMP)", R"j("пропущено (нет ICMP)")j"},
      {"C1 control raw", "\xC2\x85", "\"\xC2\x85\""},
      {"astral raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"U+FFFD itself raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"lone bytes", "a\xFF\x80z", R"("a\ufffd\ufffdz")"},
      {"truncated sequence: one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"truncated before quote", "\xD0\"", R"("\ufffd\"")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\xD0\x94", R"("\ufffdД")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(written(c.Text), c.JSON);
  }
}

// Covers 0x00 to 0x1F apart from the five controls with a short escape, which the table above
// tests.
TEST(WriteReportTest, EveryOtherControlIsHexEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') continue;
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", c);
    // Built by count so that the NUL of the first round is a character and not the end of the
    // string.
    EXPECT_EQ(written(std::string(1, static_cast<char>(c))), expected) << c;
  }
}

// "ok" is written in each case, "ms" whenever it is not zero, even if negative or beside a
// failure, and "err" whenever it is not empty.
TEST(WriteReportTest, ResultsOmitEmptyMembers) {
  const struct {
    ProtoResult Result;
    const char* JSON;
  } cases[] = {
      {outcome(true, 0), R"({"ok":true})"},
      {outcome(true, 7), R"({"ok":true,"ms":7})"},
      {outcome(false, 0, "пропущено (нет ICMP)"), R"j({"ok":false,"err":"пропущено (нет ICMP)"})j"},
      {outcome(false), R"({"ok":false})"},
      {outcome(false, 5, "таймаут"), R"({"ok":false,"ms":5,"err":"таймаут"})"},
      {outcome(true, -1), R"({"ok":true,"ms":-1})"},
  };
  for (const auto& c : cases) {
    Report report;
    ServerCheck check;
    // The same result goes into all three protocols, so each of them must follow the same rules.
    check.ICMP = c.Result;
    check.TCP = c.Result;
    check.UDP = c.Result;
    report.Servers.push_back(check);
    std::string json(c.JSON);
    EXPECT_EQ(
        writeReport(report),
        R"({"timestamp":"","os":"","version":"","player_ip":"","servers":[{"name":"","host":"",)"
        R"("port":0,"icmp":)" +
            json + R"(,"tcp":)" + json + R"(,"udp":)" + json + "}]}");
  }
}

// "ttl" appears even when it is 0, as in {"ttl":0}; the other members are left out when empty,
// zero or false.
TEST(WriteReportTest, Hops) {
  const struct {
    HopInfo Hop;
    const char* JSON;
  } cases[] = {
      {hop(4, "", "", 0, true), R"({"ttl":4,"lost":true})"},
      {hop(5, "192.0.2.1"), R"({"ttl":5,"ip":"192.0.2.1"})"},
      {hop(6, "2001:db8::1", "", 9), R"({"ttl":6,"ip":"2001:db8::1","ms":9})"},
      {hop(7, "192.0.2.1", "r1.example.net."),
       R"({"ttl":7,"ip":"192.0.2.1","host":"r1.example.net."})"},
      {hop(-1, "192.0.2.1"), R"({"ttl":-1,"ip":"192.0.2.1"})"},
      {hop(0, ""), R"({"ttl":0})"},
      {hop(8, "", "<b>", 0, false), R"({"ttl":8,"host":"\u003cb\u003e"})"},
  };
  for (const auto& c : cases) {
    Report report;
    ServerCheck check;
    check.ICMP.OK = check.TCP.OK = check.UDP.OK = true;
    check.ICMPTrace = {c.Hop};
    report.Servers.push_back(check);
    std::string out = writeReport(report);
    // Matches only the end of the document, where the closing brackets belong to the trace, the
    // check, the server list and the report. A further trace member behind this one would break
    // the match.
    std::string expected = R"("icmp_trace":[)" + std::string(c.JSON) + "]}]}";
    // Keeps the subtraction in the next line from wrapping below zero.
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
    EXPECT_EQ(out.find("tcp_trace"), std::string::npos);
  }
}

// A trace is written when it has hops, whatever the outcomes were: allOK keeps its "icmp_trace"
// although nothing failed, and noHops gets none although UDP failed.
TEST(WriteReportTest, TraceMembersLeftOutWhenEmpty) {
  ServerCheck allOK;
  allOK.Name = "a";
  allOK.Host = "h";
  allOK.Port = 1;
  allOK.ICMP = allOK.TCP = allOK.UDP = outcome(true, 1);
  allOK.ICMPTrace = {hop(1, "192.0.2.1")};

  ServerCheck noHops = allOK;
  noHops.ICMPTrace.clear();
  noHops.UDP = outcome(false, 0, "нет ответа");

  // Taken from allOK and not from noHops, so it still has the ICMP hop that is copied into
  // UDPTrace below.
  ServerCheck udpOnly = allOK;
  udpOnly.UDP = outcome(false, 0, "нет ответа");
  udpOnly.UDPTrace = udpOnly.ICMPTrace;

  Report report;
  report.Servers = {allOK, noHops, udpOnly};
  // The three checks are alike up to the UDP result, so they share this beginning.
  const std::string head = R"({"name":"a","host":"h","port":1,"icmp":{"ok":true,"ms":1},)"
                           R"("tcp":{"ok":true,"ms":1},)";
  EXPECT_EQ(
      writeReport(report),
      R"({"timestamp":"","os":"","version":"","player_ip":"","servers":[)" + head +
          R"("udp":{"ok":true,"ms":1},"icmp_trace":[{"ttl":1,"ip":"192.0.2.1"}]},)" + head +
          R"("udp":{"ok":false,"err":"нет ответа"}},)" + head +
          R"("udp":{"ok":false,"err":"нет ответа"},"icmp_trace":[{"ttl":1,"ip":"192.0.2.1"}],)"
          R"("udp_trace":[{"ttl":1,"ip":"192.0.2.1"}]}]})");
}

// Both ends of the 64-bit range must come out digit for digit. Going through a double would
// already turn 9223372036854775807 into 9223372036854775808.
TEST(WriteReportTest, IntegerRange) {
  Report report;
  ServerCheck check;
  check.Port = std::numeric_limits<std::int64_t>::min();
  check.ICMP.Ms = std::numeric_limits<std::int64_t>::max();
  report.Servers.push_back(check);
  std::string out = writeReport(report);
  EXPECT_NE(out.find(R"("port":-9223372036854775808,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("icmp":{"ok":false,"ms":9223372036854775807})"), std::string::npos) << out;
}

TEST(WriteReportTest, LongHostileTextStaysValid) {
  // Every byte value, repeated: the document must stay valid UTF-8 without
  // raw controls, whatever went in.
  std::string text;
  // 1024 rounds of 256 values make 262144 bytes. In ascending order no lead byte is followed by a
  // continuation byte, so each byte from 0x80 up is invalid alone.
  for (int round = 0; round < 1024; ++round)
    for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  Report report;
  // The text goes into five members: this one, the name, the error, and the hop's address and
  // host. That is the 5 in the size check at the end.
  report.PlayerIP = text;
  ServerCheck check;
  check.Name = text;
  check.TCP.Err = text;
  check.ICMPTrace = {hop(1, text, text)};
  report.Servers.push_back(check);
  std::string out = writeReport(report);
  EXPECT_TRUE(isValidUTF8(out));
  // The cast is needed because plain char may be signed: the bytes of raw UTF-8 would then be
  // negative and count as controls.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x20; }));
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos);
  // 128 ASCII bytes give 128 characters of output at least; 128 high bytes
  // that are invalid alone give six each.
  EXPECT_GT(out.size(), 5 * text.size());
}

}  // namespace
}  // namespace checker
