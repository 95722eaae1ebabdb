/*
 * Wraps OpenSSL's random source and HMAC so that a failure leaves zeros rather than partial
 * output.
 */
#include "platform/crypto.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace checker::platform {

bool randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  std::fill(out.begin(), out.end(), 0);
  return false;
}

SHA256Digest hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  SHA256Digest digest{};
  unsigned int length = 0;
  // An empty span's data() may be null; this gives OpenSSL a real address instead, with length 0
  // so the byte is not read.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), digest.data(), &length) == nullptr ||
      length != digest.size()) {
    digest.fill(0);
  }
  return digest;
}

}  // namespace checker::platform
