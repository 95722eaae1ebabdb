// Every datagram that reaches the probe responder goes through ParseRequest.
// Any bytes must be accepted exactly when they are the 22-byte request read
// here from the format ("QPRB", version 1, opcode 1, a 16-byte client key),
// and an accepted one must give back its key and be what BuildRequest makes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "formats/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = checker::protocol;
  proto::ClientKey key{};
  bool accepted = proto::ParseRequest(std::span<const std::uint8_t>(data, size), key);
  bool expected = size == 22 && std::memcmp(data, "QPRB", 4) == 0 && data[4] == 1 && data[5] == 1;
  if (accepted != expected) __builtin_trap();
  if (!accepted) return 0;
  if (std::memcmp(key.data(), data + 6, 16) != 0) __builtin_trap();
  proto::Request again = proto::BuildRequest(key);
  if (std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  return 0;
}
