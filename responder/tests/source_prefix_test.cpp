#include "source_prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "prefix_of_text.h"

namespace responder {
namespace {

using testing::address;
using testing::prefix;

TEST(SourcePrefixTest, GroupsBySlash24AndSlash64) {
  struct Case {
    const char* A;
    const char* B;
    bool Same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.254", true},
      {"192.0.2.1", "192.0.3.1", false},
      {"127.0.0.1", "127.0.1.1", false},
      {"::ffff:192.0.2.9", "192.0.2.1", true},  // mapped IPv4 counts as IPv4
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"0.0.192.0", "::c000:0", false},  // same bits, different families
  };
  for (const Case& c : cases) EXPECT_EQ(prefix(c.A) == prefix(c.B), c.Same) << c.A << " vs " << c.B;
  EXPECT_EQ(prefixText(prefix("192.0.2.77")), "192.0.2.0/24");
  EXPECT_EQ(prefixText(prefix("2001:db8:1:2::1")), "2001:db8:1:2::/64");
}

// Prefixes chosen so that a fixed multiplicative hash files them all in
// bucket 0 of the table: x * K is a multiple of the bucket count for each.
// Under a keyed hash they spread like any other prefixes.
TEST(PrefixHashTest, ChosenPrefixesDoNotShareABucket) {
  constexpr std::uint64_t kFixed = 0x9E3779B97F4A7C15ULL;
  std::uint64_t inverse = kFixed;  // Newton's iteration for 1/K modulo 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kFixed * inverse;
  ASSERT_EQ(kFixed * inverse, 1u);

  std::unordered_map<SourcePrefix, int, PrefixHash> table;
  table.reserve(4096);
  const std::uint64_t buckets = table.bucket_count();
  for (std::uint64_t i = 1; i <= 4000; ++i)
    table.emplace(SourcePrefix{true, (2 * i * buckets) * inverse}, 0);
  ASSERT_EQ(table.size(), 4000u);
  ASSERT_EQ(table.bucket_count(), buckets);
  std::size_t longest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b)
    longest = std::max(longest, table.bucket_size(b));
  EXPECT_LE(longest, 32u);
}

TEST(PrefixHashTest, DependsOnTheKey) {
  PrefixHash a(1, 2), sameKey(1, 2), otherKey(1, 3);
  int differ = 0;
  for (std::uint64_t bits = 0; bits < 100; ++bits) {
    SourcePrefix p{bits % 2 == 0, bits};
    EXPECT_EQ(a(p), sameKey(p));
    differ += a(p) != otherKey(p);
  }
  EXPECT_EQ(differ, 100);
  // The family is part of what is hashed.
  EXPECT_NE(a(SourcePrefix{false, 7}), a(SourcePrefix{true, 7}));
}

}  // namespace
}  // namespace responder
