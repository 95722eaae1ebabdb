/*
 * Pins the layout of the handshake request at fixed offsets, and checks that a response parses
 * back to the block and number it was built from when both sides use the same shared key and
 * client key.
 */
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace checker::protocol {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

const std::vector<std::uint8_t> kSharedKey = bytes("quorvel-development-key-00000000");

// Bytes count up from the seed, so a shifted key shows: seed 0xA0 puts 0xA0 at offset 6 and 0xAF
// at offset 21.
ClientKey clientKey(std::uint8_t seed) {
  ClientKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(ProtocolTest, RequestLayout) {
  Request request = BuildRequest(clientKey(0xA0));
  ASSERT_EQ(request.size(), 22u);
  EXPECT_EQ(std::string(request.begin(), request.begin() + 4), "QPRB");
  EXPECT_EQ(request[4], 1);
  EXPECT_EQ(request[5], 1);
  EXPECT_EQ(request[6], 0xA0);
  EXPECT_EQ(request[21], 0xAF);
}

TEST(ProtocolTest, ResponseRoundTrip) {
  ResponderBlock block{};
  block[0] = 7;
  Response response = BuildResponse(clientKey(1), block, 0x0102030405060708ULL, kSharedKey);
  auto parsed = ParseResponse(response, kSharedKey, clientKey(1));
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value.Block[0], 7);
  EXPECT_EQ(parsed.Value.Number, 0x0102030405060708ULL);
}

}  // namespace
}  // namespace checker::protocol
