/*
 * Runs parseIPAddress, formatIPAddress and isLoopback over fixed texts. A text in the parse table
 * is either refused, or parsed, written back and parsed again; the second writing must equal the
 * first, so the canonical form is stable. The other tests look at the stored bytes and at what
 * counts as loopback, including IPv4 addresses that arrive mapped into IPv6.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace checker {
namespace {

struct ParseCase {
  const char* Text;
  const char* Canonical;  // nullptr: the text must be rejected
};

// In the IPv6 rows the longest run of zero groups becomes "::", and the first one when runs are
// equally long: 2001:0:0:1:0:0:0:1 gives 2001:0:0:1::1, and 2001:db8:0:0:1:0:0:1 gives
// 2001:db8::1:0:0:1. A single zero group is written out, so 1:2:3:4:5:6:7:: ends in 7:0.
const ParseCase kParseCases[] = {
    // IPv4: dotted decimal, four parts 0-255, no leading zeros.
    {"192.0.2.10", "192.0.2.10"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"256.0.0.1", nullptr},
    {"1.2.3", nullptr},
    {"1.2.3.4.5", nullptr},
    {"1.2.3.", nullptr},
    {".1.2.3", nullptr},
    {"1..2.3", nullptr},
    {"01.2.3.4", nullptr},
    {"1.2.3.010", nullptr},
    {"1.2.3.00", nullptr},
    {"1.2.3.1000", nullptr},
    {"0x1.2.3.4", nullptr},
    {"+1.2.3.4", nullptr},
    {"1.2.3.-4", nullptr},
    {" 1.2.3.4", nullptr},
    {"1.2.3.4 ", nullptr},
    {"1.2.3.4/24", nullptr},
    {"16909060", nullptr},
    {"", nullptr},
    {"*", nullptr},
    {"[192.0.2.1]", nullptr},
    // IPv6: full, compressed, upper case, leading zeros in groups.
    {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
    {"2001:DB8::1", "2001:db8::1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
    {"::", "::"},
    {"::1", "::1"},
    {"1::", "1::"},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
    {"0:0:1:0:0:0:0:0", "0:0:1::"},
    {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
    {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
    // Embedded IPv4 tail; mapped addresses are written dotted.
    {"::ffff:192.0.2.1", "192.0.2.1"},
    {"::FFFF:c000:0201", "192.0.2.1"},
    {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
    {"::192.0.2.1", "::c000:201"},
    {"64:ff9b::198.51.100.7", "64:ff9b::c633:6407"},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    {"::ffff:1.2.3.04", nullptr},
    {"::ffff:1.2.3", nullptr},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
    {"1.2.3.4::", nullptr},
    {"1.2.3.4::1", nullptr},
    {"::1.2.3.4:1", nullptr},
    // Malformed IPv6.
    {":", nullptr},
    {":::", nullptr},
    {"1:::2", nullptr},
    {"1::2::3", nullptr},
    {":1::2", nullptr},
    {"1::2:", nullptr},
    {"1:2:3:4:5:6:7", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1:2:3:4:5:6:7:8::", nullptr},
    {"::1:2:3:4:5:6:7:8", nullptr},
    {"1:2:3:4::5:6:7:8", nullptr},
    {"12345::1", nullptr},
    {"g::1", nullptr},
    {"2001:db8::1 ", nullptr},
    {"[2001:db8::1]", nullptr},
    // Zone suffixes are rejected.
    {"fe80::1%eth0", nullptr},
    {"fe80::1%1", nullptr},
    {"fe80::1%", nullptr},
};

TEST(IPAddressTest, ParseAndCanonicalForm) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.Text);
    auto parsed = parseIPAddress(c.Text);
    if (c.Canonical == nullptr) {
      // The message is evaluated only when the expectation fails, that is, when there is a value;
      // on the passing path the empty optional is not dereferenced.
      EXPECT_FALSE(parsed.has_value()) << formatIPAddress(*parsed);
      continue;
    }
    // ASSERT leaves the whole test at the first row that should parse and does not, because the
    // lines below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    std::string canonical = formatIPAddress(*parsed);
    EXPECT_EQ(canonical, c.Canonical);
    // The canonical text reads back as the same address family's bytes
    // (mapped addresses come back as plain IPv4).
    auto again = parseIPAddress(canonical);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(formatIPAddress(*again), canonical);
  }
}

TEST(IPAddressTest, Bytes) {
  auto v4 = parseIPAddress("198.51.100.7");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->V6);
  EXPECT_EQ(v4->Bytes[0], 198);
  EXPECT_EQ(v4->Bytes[3], 7);
  // The byte after the four of an IPv4 address stays zero.
  EXPECT_EQ(v4->Bytes[4], 0);

  auto v6 = parseIPAddress("2001:db8::a:1.2.3.4");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->V6);
  // The "::" fills bytes 4 to 9, the group "a" becomes 00 0a in bytes 10 and 11, and the dotted
  // tail takes the last four.
  const std::uint8_t expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0x0a, 1, 2, 3, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v6->Bytes[i], expected[i]) << i;
}

TEST(IPAddressTest, Loopback) {
  const struct {
    const char* Text;
    bool Loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"126.0.0.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"1::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f01:203", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto parsed = parseIPAddress(c.Text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(isLoopback(*parsed), c.Loopback);
  }
}

}  // namespace
}  // namespace checker
