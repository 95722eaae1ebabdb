/*
 * Checks the reading of trace output at three levels: number prefixes alone, single lines, and
 * whole outputs with several line endings, languages and encodings. The two lower levels are
 * driven by tables of input and expected fields. Whole outputs are compared as lists of hops,
 * built by small helpers and printed in readable form when they differ. Captured outputs come from
 * fixture files, and the one in a legacy code page is decoded before it is parsed. The tests share
 * only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "test_paths.h"
#include "trace/decode.h"
#include "trace/parse.h"

namespace checker {
namespace {

// A file that can't be opened records a failure under its name but does not stop the test: the
// caller gets an empty string.
std::string readFixture(const std::string& name) {
  // Binary mode keeps carriage returns and code page bytes as they are in the file; text mode on
  // Windows would turn CRLF into LF.
  std::ifstream in(checker::test::fixturesDir() + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Host stays at its default, since these expectations are about parsing and not name lookup.
HopInfo hop(std::int64_t ttl, std::string ip, std::int64_t ms, bool lost = false) {
  HopInfo h;
  h.TTL = ttl;
  h.IP = std::move(ip);
  h.Ms = ms;
  h.Lost = lost;
  return h;
}

HopInfo lostHop(std::int64_t ttl) {
  return hop(ttl, "", 0, true);
}

std::string describe(const std::vector<HopInfo>& hops) {
  std::string out;
  for (const HopInfo& h : hops)
    out += "{" + std::to_string(h.TTL) + " '" + h.IP + "' " + std::to_string(h.Ms) +
           (h.Lost ? " lost" : "") + (h.Host.empty() ? "" : " host=" + h.Host) + "} ";
  return out;
}

struct LineCase {
  // A C string ends at its first NUL, so a line containing one can't be a row here;
  // HostileInputNeverCrashes builds it with an explicit length.
  const char* line;
  HopLine expected;
};

// The worked examples, then edge cases. Fields are padded as the commands pad
// them wherever the padding matters.
const LineCase kLineCases[] = {
    {"over a maximum of 20 hops:", {}},
    {"1 <1 ms <1 ms <1 ms 192.168.1.1", {1, "192.168.1.1", 0, false}},
    {"  2     5 ms     4 ms     6 ms  198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"3 * * * Request timed out.", {3, "", 0, true}},
    {"4 * 11 ms 13 ms 203.0.113.7", {4, "203.0.113.7", 11, false}},
    {"5 15 ms 14 ms 16 ms 2001:DB8::1", {5, "2001:db8::1", 15, false}},
    {"6 0 ms 7 ms 7 ms 192.0.2.10", {6, "192.0.2.10", 7, false}},
    {"Trace complete.", {}},
    {"1 <1 мс <1 мс <1 мс 192.168.1.1", {1, "192.168.1.1", 0, false}},
    {"2 5мс 4мс 6мс 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"3 * * * Превышен интервал ожидания для запроса.", {3, "", 0, true}},
    // "мс" standing apart counts like "ms", in either letter case.
    {"2 5 мс 4 мс 6 мс 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 5 МС 4 мс 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 5 MS 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 5 Ms 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 5ms 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 5MS 198.51.100.1", {2, "198.51.100.1", 0, false}},  // glued: only m and s trim
    {"2 12.7ms 198.51.100.1", {2, "198.51.100.1", 12, false}},
    {"2 010ms 198.51.100.1", {2, "198.51.100.1", 8, false}},
    {"2 0x1Fms 198.51.100.1", {2, "198.51.100.1", 31, false}},
    {"2 0B101ms 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 0o17 ms 198.51.100.1", {2, "198.51.100.1", 15, false}},
    {"2 09ms 7ms 198.51.100.1", {2, "198.51.100.1", 7, false}},  // octal 0, then 9 stops
    {"2 +4ms 198.51.100.1", {2, "198.51.100.1", 4, false}},
    {"2 -4ms 3ms 198.51.100.1", {2, "198.51.100.1", 3, false}},
    {"2 5msмс 198.51.100.1", {2, "198.51.100.1", 5, false}},  // Cyrillic trimmed first
    {"2 5мсms 198.51.100.1", {2, "198.51.100.1", 5, false}},
    {"2 99999999999999999999ms 6ms 198.51.100.1", {2, "198.51.100.1", 6, false}},
    {"2 9223372036854775807ms 198.51.100.1",
     {2, "198.51.100.1", std::numeric_limits<std::int64_t>::max(), false}},
    {"2 0 ms 0ms <1 ms 9 ms 198.51.100.1", {2, "198.51.100.1", 9, false}},
    // The separate unit reads the field before it, the hop number included.
    {"3 ms 192.0.2.1", {3, "192.0.2.1", 3, false}},
    // Asterisks for every reply but an address: not lost.
    {"7 * * * 192.0.2.10", {7, "192.0.2.10", 0, false}},
    {"3 192.0.2.1 reports: Destination net unreachable.", {3, "192.0.2.1", 0, false}},
    // Brackets, loopback, zones, IPv6 forms.
    {"5 1 ms [192.0.2.10]", {5, "192.0.2.10", 1, false}},
    {"5 1 ms [[2001:db8::a]]", {5, "2001:db8::a", 1, false}},
    {"5 1 ms ]192.0.2.10[", {5, "192.0.2.10", 1, false}},
    {"5 1 ms 127.0.0.1", {5, "", 0, true}},
    {"5 1 ms 127.255.0.9 ::1 [::ffff:127.0.0.1]", {5, "", 0, true}},
    {"5 1 ms 127.0.0.1 192.0.2.7", {5, "192.0.2.7", 1, false}},
    {"5 1 ms fe80::1%eth0", {5, "", 0, true}},
    {"5 1 ms fe80::1%12 fe80::2", {5, "fe80::2", 1, false}},
    {"5 2 ms ::FFFF:C000:020A", {5, "192.0.2.10", 2, false}},
    {"5 2 ms 2001:0DB8:0000:0000:0000:0000:0000:0001", {5, "2001:db8::1", 2, false}},
    {"5 2 ms 192.0.2.010", {5, "", 0, true}},  // leading zeros are no address
    {"5 2 ms 192.0.2.256", {5, "", 0, true}},
    {"5 2 ms 192.0.2", {5, "", 0, true}},
    // The hop number: decimal only, signed, 64-bit.
    {"0 1 ms 192.0.2.1", {0, "192.0.2.1", 1, false}},
    {"-1 1 ms 192.0.2.1", {-1, "192.0.2.1", 1, false}},
    {"+4 1 ms 192.0.2.1", {4, "192.0.2.1", 1, false}},
    {"9223372036854775807 192.0.2.1",
     {std::numeric_limits<std::int64_t>::max(), "192.0.2.1", 0, false}},
    {"-9223372036854775808 192.0.2.1",
     {std::numeric_limits<std::int64_t>::min(), "192.0.2.1", 0, false}},
    {"9223372036854775808 192.0.2.1", {}},
    {"0x10 1 ms 192.0.2.1", {}},
    {"1. 1 ms 192.0.2.1", {}},
    {"- 1 ms 192.0.2.1", {}},
    {"", {}},
    {" \t ", {}},
    // Unicode white space separates fields like spaces do.
    {"2\u00a05\u2003ms\u3000198.51.100.1", {2, "198.51.100.1", 5, false}},
};

TEST(ParseHopLine, Table) {
  for (const LineCase& c : kLineCases) {
    HopLine got = parseHopLine(c.line);
    // Comparing field by field names the field that differs, and EXPECT lets the remaining rows
    // run after a mismatch.
    EXPECT_EQ(got.TTL, c.expected.TTL) << c.line;
    EXPECT_EQ(got.IP, c.expected.IP) << c.line;
    EXPECT_EQ(got.Ms, c.expected.Ms) << c.line;
    EXPECT_EQ(got.Lost, c.expected.Lost) << c.line;
  }
}

// Reading stops at the first character the base doesn't allow: "0B12" gives 1 because 2 is no
// binary digit, and "08" gives 0 because the leading zero selects octal. Values outside 64 bits
// give 0 rather than the nearest limit, so a result of 0 can mean a real zero, no number or an
// overflow.
TEST(ReadIntegerPrefix, Literals) {
  struct Case {
    const char* text;
    // The minimum comes from numeric_limits because C++ has no negative literals:
    // 9223372036854775808 would have to fit before the minus applied.
    std::int64_t value;
  } cases[] = {
      {"", 0},
      {"<1", 0},
      {"*", 0},
      {"-", 0},
      {"+", 0},
      {"12", 12},
      {"12.7", 12},
      {"010", 8},
      {"08", 0},
      {"0", 0},
      {"0x", 0},
      {"0xg", 0},
      {"0x1f", 31},
      {"0XFF", 255},
      {"0o17", 15},
      {"0O7", 7},
      {"0b101", 5},
      {"0B12", 1},
      {"-12", -12},
      {"+12abc", 12},
      {"-0x10", -16},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
      {"0x7fffffffffffffff", 9223372036854775807},
      {"0x8000000000000000", 0},
      {"99999999999999999999999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(readIntegerPrefix(c.text), c.value) << c.text;
}

TEST(ParseTraceLines, EmptyAndHeadersOnly) {
  EXPECT_TRUE(parseTraceLines("").empty());
  EXPECT_TRUE(parseTraceLines("\n\n\r\n").empty());
  EXPECT_TRUE(
      parseTraceLines(
          "Tracing route to 192.0.2.10 over a maximum of 20 hops\r\n\r\nTrace complete.\r\n")
          .empty());
  // The Russian header holds both an address and a number, yet gives no hop.
  EXPECT_TRUE(parseTraceLines("Трассировка маршрута к 192.0.2.10 с максимальным числом прыжков 20\n"
                              "Трассировка завершена.\n")
                  .empty());
  // A header test is case-sensitive and looks at the trimmed line's start.
  EXPECT_TRUE(parseTraceLines("   traceroute 1 192.0.2.1\n").empty());
  EXPECT_EQ(parseTraceLines("TRACEROUTE 1 192.0.2.1").size(), 0u);  // not a number: no hop
}

// The line numbered 0 has a good address and time but is missing from the expected list, while -1
// is kept. parseHopLine does return such a line, so it is parseTraceLines that drops it.
TEST(ParseTraceLines, LineEndingsAndZeroTTL) {
  std::vector<HopInfo> expected = {hop(1, "192.0.2.1", 3), lostHop(2), hop(-1, "192.0.2.9", 0)};
  std::string lf = "1 3 ms 192.0.2.1\n2 * * *\n0 5 ms 192.0.2.5\n-1 192.0.2.9\n";
  // Also covers a doubled carriage return before the newline and a last line with no newline at
  // all.
  std::string crlf = "1 3 ms 192.0.2.1\r\n2 * * *\r\r\n0 5 ms 192.0.2.5\r\n-1 192.0.2.9";
  EXPECT_EQ(parseTraceLines(lf), expected) << describe(parseTraceLines(lf));
  EXPECT_EQ(parseTraceLines(crlf), expected) << describe(parseTraceLines(crlf));
}

TEST(ParseTraceLines, CapturedOutputs) {
  struct Case {
    const char* fixture;
    // Set when the text must go through fixEncoding before parsing.
    bool decode;
    std::vector<HopInfo> hops;
  };
  const std::vector<HopInfo> windows = {
      hop(1, "192.168.1.1", 0),  hop(2, "198.51.100.1", 5), lostHop(3),
      hop(4, "203.0.113.7", 11), hop(5, "203.0.113.9", 7),  hop(6, "198.51.100.66", 0)};
  // Differs from the English capture in the times of hops 5 and 6. Both encodings of the Russian
  // capture must give this one list.
  const std::vector<HopInfo> russian = {
      hop(1, "192.168.1.1", 0),  hop(2, "198.51.100.1", 5), lostHop(3),
      hop(4, "203.0.113.7", 11), hop(5, "203.0.113.9", 17), hop(6, "198.51.100.66", 9)};
  const std::vector<HopInfo> linux = {
      hop(1, "192.0.2.1", 0),     hop(2, "198.51.100.1", 12),  lostHop(3),
      hop(4, "198.51.100.9", 14), hop(5, "198.51.100.17", 21), hop(6, "198.51.100.20", 30),
      hop(7, "203.0.113.7", 22)};
  const Case cases[] = {
      {"trace_windows_english.txt", false, windows},
      {"trace_windows_russian_utf8.txt", false, russian},
      {"trace_windows_russian_cp866.txt", true, russian},
      {"trace_linux_traceroute.txt", false, linux},
  };
  for (const Case& c : cases) {
    std::string text = readFixture(c.fixture);
    if (c.decode) text = fixEncoding(text);
    std::vector<HopInfo> got = parseTraceLines(text);
    EXPECT_EQ(got, c.hops) << c.fixture << ": " << describe(got);
    // The decoding step leaves UTF-8 and ASCII captures as they are.
    EXPECT_EQ(parseTraceLines(fixEncoding(readFixture(c.fixture))), c.hops) << c.fixture;
  }
}

TEST(ParseTraceLines, HostileInputNeverCrashes) {
  std::string text;
  // NUL bytes, stray high bytes, a very long line, huge numbers, thousands of lines.
  {
    const char withNul[] = "1 5 ms \0 192.0.2.1\n";
    // The length is explicit because a string built from the pointer alone would stop at the NUL,
    // losing the address and the newline and running this line into the next. The 1 subtracted is
    // the literal's own terminator.
    text += std::string(withNul, sizeof withNul - 1);
  }
  // About a million digits overflow and read as 0, but the address after them must still be found.
  text += "2 " + std::string(1 << 20, '9') + "ms 192.0.2.2\n";
  // All 65536 brackets on each side have to come off, so stripping must not depend on a small
  // nesting depth.
  text += "3 " + std::string(1 << 16, '[') + "192.0.2.3" + std::string(1 << 16, ']') + "\n";
  text += "4 \xff\xfe\x80 ms 192.0.2.4\n";
  // Hop numbers run from 5 to 5004, following the four odd lines above.
  for (int i = 0; i < 5000; ++i) text += std::to_string(i + 5) + " 1 ms 198.51.100.1\n";
  std::vector<HopInfo> hops = parseTraceLines(text);
  // ASSERT, since the indexing below would run past the end of a shorter list. The count is 4 +
  // 5000.
  ASSERT_EQ(hops.size(), 5004u);
  EXPECT_EQ(hops[0], hop(1, "192.0.2.1", 5));
  EXPECT_EQ(hops[1], hop(2, "192.0.2.2", 0));
  EXPECT_EQ(hops[2], hop(3, "192.0.2.3", 0));
  EXPECT_EQ(hops[3], hop(4, "192.0.2.4", 0));
  EXPECT_EQ(hops[5003], hop(5004, "198.51.100.1", 1));
}

}  // namespace
}  // namespace checker
