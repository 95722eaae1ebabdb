/*
 * Reduces a socket address to the network it is counted under, prints that network and hashes it
 * for tables. prefixOf stores the leading bits right-aligned and prefixText shifts them back, so
 * the two must agree on 24 and 64 bits. Both hash overloads feed 64-bit words to SipState under
 * the object's key pair.
 */
#include "source_prefix.h"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/crypto.h"

namespace responder {

SourcePrefix prefixOf(const sockaddr_storage& address) {
  SourcePrefix prefix;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    prefix.Bits = ntohl(v4.sin_addr.s_addr) >> 8;
    return prefix;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const std::uint8_t* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // Bytes 12 to 14 are the first three IPv4 octets, so a mapped address compares equal to its
      // plain IPv4 form.
      prefix.Bits = (std::uint64_t{bytes[12]} << 16) | (std::uint64_t{bytes[13]} << 8) | bytes[14];
      return prefix;
    }
    prefix.IPv6 = true;
    for (int i = 0; i < 8; ++i) prefix.Bits = (prefix.Bits << 8) | bytes[i];
  }
  return prefix;
}

std::string prefixText(const SourcePrefix& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!prefix.IPv6) {
    in_addr address{};
    address.s_addr = htonl(static_cast<std::uint32_t>(prefix.Bits << 8));
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr address{};
  for (int i = 0; i < 8; ++i)
    address.s6_addr[i] = static_cast<std::uint8_t>(prefix.Bits >> (8 * (7 - i)));
  inet_ntop(AF_INET6, &address, text, sizeof text);
  return std::string(text) + "/64";
}

namespace {

std::array<std::uint64_t, 2> processKey() {
  std::array<std::uint8_t, 16> bytes{};
  checker::platform::randomBytes(bytes);
  std::array<std::uint64_t, 2> key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  return key;
}

// bits must stay within 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

struct SipState {
  std::uint64_t V0, V1, V2, V3;
  void round() {
    V0 += V1;
    V1 = rotate(V1, 13) ^ V0;
    V0 = rotate(V0, 32);
    V2 += V3;
    V3 = rotate(V3, 16) ^ V2;
    V0 += V3;
    V3 = rotate(V3, 21) ^ V0;
    V2 += V1;
    V1 = rotate(V1, 17) ^ V2;
    V2 = rotate(V2, 32);
  }
  void absorb(std::uint64_t word) {
    V3 ^= word;
    round();
    round();
    V0 ^= word;
  }
};

}  // namespace

PrefixHash::PrefixHash() {
  // Drawn at the first default construction and then shared, so default-made hashers agree with
  // each other.
  static const std::array<std::uint64_t, 2> key = processKey();
  key0_ = key[0];
  key1_ = key[1];
}

std::size_t PrefixHash::operator()(const SourcePrefix& prefix) const {
  SipState s{key0_ ^ 0x736f6d6570736575ULL, key1_ ^ 0x646f72616e646f6dULL,
             key0_ ^ 0x6c7967656e657261ULL, key1_ ^ 0x7465646279746573ULL};
  // The message is the 8 bytes of the prefix and one byte for the family.
  s.absorb(prefix.Bits);
  s.absorb((std::uint64_t{9} << 56) | (prefix.IPv6 ? 1u : 0u));
  s.V2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return static_cast<std::size_t>(s.V0 ^ s.V1 ^ s.V2 ^ s.V3);
}

std::size_t PrefixHash::operator()(std::span<const std::uint8_t, 16> bytes) const {
  SipState s{key0_ ^ 0x736f6d6570736575ULL, key1_ ^ 0x646f72616e646f6dULL,
             key0_ ^ 0x6c7967656e657261ULL, key1_ ^ 0x7465646279746573ULL};
  std::uint64_t words[2];
  std::memcpy(words, bytes.data(), sizeof words);
  s.absorb(words[0]);
  s.absorb(words[1]);
  // Sixteen bytes fill two words exactly, which leaves a last word holding just the length.
  s.absorb(std::uint64_t{16} << 56);
  s.V2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return static_cast<std::size_t>(s.V0 ^ s.V1 ^ s.V2 ^ s.V3);
}

}  // namespace responder
