#include "storage/identifiers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace reportsvc {
namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool randomBytes(unsigned char* out, std::size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace

Result<std::string> makeReportID() {
  Result<std::string> result;
  std::array<unsigned char, kIDLength> bytes{};
  if (!randomBytes(bytes.data(), bytes.size())) {
    result.Err = checker::Error::make("no random bytes from OpenSSL");
    return result;
  }
  // 32 letters: the low 5 bits of a byte pick one without bias.
  static_assert(kIDAlphabet.size() == 32);
  for (unsigned char byte : bytes) result.Value += kIDAlphabet[byte & 31];
  return result;
}

Result<std::string> makeSecretToken() {
  Result<std::string> result;
  std::array<unsigned char, 32> bytes{};
  if (!randomBytes(bytes.data(), bytes.size())) {
    result.Err = checker::Error::make("no random bytes from OpenSSL");
    return result;
  }
  std::string& out = result.Value;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64URL[(v >> shift) & 63];
  }
  // 32 = 10 * 3 + 2: the last two bytes give three characters.
  unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
  out += kBase64URL[(v >> 18) & 63];
  out += kBase64URL[(v >> 12) & 63];
  out += kBase64URL[(v >> 6) & 63];
  return result;
}

std::string normaliseReportID(std::string_view typed) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  if (typed.size() != kIDLength) return {};
  std::string id;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (kIDAlphabet.find(c) == std::string_view::npos) return {};
    id += c;
  }
  return id;
}

bool looksLikeSecretToken(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text)
    if (std::string_view(kBase64URL).find(c) == std::string_view::npos) return false;
  return true;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace reportsvc
