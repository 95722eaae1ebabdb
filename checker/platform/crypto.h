// Cryptographic random bytes and HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace checker::platform {

// Fills out from the system's cryptographic random source. Returns false only
// when the source fails, in which case out is zero-filled.
bool randomBytes(std::span<std::uint8_t> out);

using SHA256Digest = std::array<std::uint8_t, 32>;

// HMAC-SHA256 (RFC 2104) of data under key. Cannot fail for keys and data
// held in memory; a backend failure yields an all-zero digest, which no
// genuine authenticator can match by chance.
SHA256Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace checker::platform
