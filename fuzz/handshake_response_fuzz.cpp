// A handshake answer is whatever arrived on a UDP or TCP socket. Any bytes
// must be refused with the first failing check's reason, or accepted only
// when they are exactly the answer the responder would have built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "formats/protocol.h"

namespace {

using namespace checker::protocol;

// The key and client key of tests/fixtures/handshake_vector.txt, so that the
// valid seeds carry a correct authenticator and mutations start from it.
constexpr std::string_view kSharedKey = "quorvel-development-key-00000000";
constexpr ClientKey kClientKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The reason the format requires, read from the bytes independently.
const char* expectedReason(std::span<const std::uint8_t> r, std::span<const std::uint8_t> key) {
  if (r.size() < kResponseSize) return "response too short";
  if (std::memcmp(r.data(), "QPRB", 4) != 0) return "bad QPRB magic";
  if (r[4] != 1) return "bad version";
  if (r[5] != 2) return "bad opcode";
  if (!std::equal(kClientKey.begin(), kClientKey.end(), r.begin() + 6))
    return "client key mismatch";
  ResponderBlock block{};
  std::copy_n(r.begin() + 22, block.size(), block.begin());
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | r[38 + i];
  Response genuine = BuildResponse(kClientKey, block, number, key);
  if (!std::equal(genuine.begin(), genuine.end(), r.begin())) return "bad HMAC";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> response(data, size);
  std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(kSharedKey.data()),
                                    kSharedKey.size());
  auto parsed = ParseResponse(response, key, kClientKey);
  const char* want = expectedReason(response, key);
  if (want == nullptr) {
    // Accepted: the block and number are the ones on the wire.
    if (parsed.Err) __builtin_trap();
    if (!std::equal(parsed.Value.Block.begin(), parsed.Value.Block.end(), data + 22))
      __builtin_trap();
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | data[38 + i];
    if (parsed.Value.Number != number) __builtin_trap();
    return 0;
  }
  // Refused: the first failing check's reason and no data.
  if (!parsed.Err || parsed.Err.text() != want) __builtin_trap();
  if (parsed.Value.Number != 0 || std::any_of(parsed.Value.Block.begin(), parsed.Value.Block.end(),
                                              [](std::uint8_t b) { return b != 0; }))
    __builtin_trap();
  return 0;
}
