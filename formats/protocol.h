// The probe handshake format shared by the checker and the probe responder.
// No I/O: bytes in, bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace checker::protocol {

inline constexpr std::size_t kRequestSize = 22;
inline constexpr std::size_t kResponseSize = 62;
inline constexpr std::size_t kClientKeySize = 16;
inline constexpr std::size_t kResponderBlockSize = 16;
inline constexpr std::size_t kAuthenticatedSize = 46;  // response bytes covered by the HMAC
inline constexpr std::size_t kAuthenticatorSize = 16;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kOpRequest = 1;
inline constexpr std::uint8_t kOpResponse = 2;

using ClientKey = std::array<std::uint8_t, kClientKeySize>;
using Request = std::array<std::uint8_t, kRequestSize>;
using Response = std::array<std::uint8_t, kResponseSize>;
using ResponderBlock = std::array<std::uint8_t, kResponderBlockSize>;

// "QPRB", version 1, opcode 1, the client key.
Request BuildRequest(const ClientKey& clientKey);

struct ResponderData {
  ResponderBlock Block{};
  std::uint64_t Number = 0;
};

// Validates a response of any received length against the request's client
// key and the shared key. On failure the data is zero and Err carries one of
// "response too short", "bad QPRB magic", "bad version", "bad opcode",
// "client key mismatch", "bad HMAC" (tested in that order).
Result<ResponderData> ParseResponse(std::span<const std::uint8_t> response,
                                    std::span<const std::uint8_t> sharedKey,
                                    const ClientKey& clientKey);

// The responder's side: is request a well-formed 22-byte request? If so, its
// client key is stored in clientKey.
bool ParseRequest(std::span<const std::uint8_t> request, ClientKey& clientKey);

// The responder's side: the 62-byte response to clientKey, authenticated
// with sharedKey.
Response BuildResponse(const ClientKey& clientKey, const ResponderBlock& block,
                       std::uint64_t number, std::span<const std::uint8_t> sharedKey);

}  // namespace checker::protocol
