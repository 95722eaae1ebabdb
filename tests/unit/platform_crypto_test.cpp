// HMAC-SHA256 and the random source of the platform backend in use.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string hex(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

struct HMACCase {
  std::vector<std::uint8_t> Key;
  std::vector<std::uint8_t> Data;
  const char* Digest;
};

TEST(PlatformCrypto, HMACSHA256MatchesRFC4231Vectors) {
  const std::vector<HMACCase> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block size is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty key and data still give the defined digest.
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto digest = checker::platform::hmacSHA256(c.Key, c.Data);
    EXPECT_EQ(hex(digest), c.Digest) << "key " << hex(c.Key);
  }
}

TEST(PlatformCrypto, RandomBytesFillAndDiffer) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(checker::platform::randomBytes(a));
  ASSERT_TRUE(checker::platform::randomBytes(b));
  // 256 random bits colliding, or staying all zero, would mean a broken source.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(checker::platform::randomBytes(none));
}

}  // namespace
