/*
 * Makes the random identifiers, checks the ones that come in from outside, and hashes data to hex.
 * Both makers fill a byte array from OpenSSL and turn it into letters; if OpenSSL fails they
 * return an error and an empty value. The two checks look only at length and alphabet, so passing
 * them does not mean that the ID or token exists.
 */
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
  // 256 is a multiple of 32, so each letter stands for exactly 8 byte values. Byte 42, for
  // example, gives 42 & 31 = 10, the letter C.
  for (unsigned char byte : bytes) result.Value += kIDAlphabet[byte & 31];
  return result;
}

Result<std::string> makeSecretToken() {
  Result<std::string> result;
  constexpr std::size_t kTokenBytes = 32;  // 256 bits
  std::array<unsigned char, kTokenBytes> bytes{};
  if (!randomBytes(bytes.data(), bytes.size())) {
    result.Err = checker::Error::make("no random bytes from OpenSSL");
    return result;
  }
  // OpenSSL writes standard base64 with padding; base64url swaps two
  // letters and drops the padding.
  std::array<unsigned char, 4 * ((kTokenBytes + 2) / 3) + 1> encoded{};
  // The 32 bytes become 44 characters, the last one padding. OpenSSL also writes a terminating NUL
  // that length leaves out, hence the buffer of 45.
  const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string& out = result.Value;
  out.assign(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return result;
}

std::string normaliseReportID(std::string_view typed) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  if (typed.size() != kIDLength) return {};
  std::string id;
  for (char c : typed) {
    // Only ASCII letters are shifted, before the lookup, because the alphabet has capitals only: k
    // becomes K and passes, while o becomes O and is refused.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (kIDAlphabet.find(c) == std::string_view::npos) return {};
    id += c;
  }
  return id;
}

bool looksLikeSecretToken(std::string_view text) {
  // The range is wider than the 43 characters made here, so other lengths from 16 to 128 pass as
  // well.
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
    // High half first, so byte 0x0A gives "0a" and every byte takes two digits.
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace reportsvc
