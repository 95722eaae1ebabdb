/*
 * Unwraps an IPv4-mapped address, zeroes the bits past the prefix and prints the result with its
 * length, so addresses of one block give the same text.
 */
#include "diagnosis/address_prefix.h"

#include "base/ip_address.h"

namespace reportsvc {

std::string addressPrefix(std::string_view address, int bitsV4, int bitsV6) {
  auto parsed = checker::parseIPAddress(address);
  if (!parsed) return "";
  checker::IPAddress plain = *parsed;
  // ::ffff:a.b.c.d is a.b.c.d.
  bool mapped = plain.V6;
  for (int i = 0; i < 10 && mapped; ++i) mapped = plain.Bytes[i] == 0;
  mapped = mapped && plain.Bytes[10] == 0xff && plain.Bytes[11] == 0xff;
  if (mapped) {
    checker::IPAddress v4;
    for (int i = 0; i < 4; ++i) v4.Bytes[i] = plain.Bytes[12 + i];
    plain = v4;
  }
  const int bits = plain.V6 ? bitsV6 : bitsV4;
  const int total = plain.V6 ? 16 : 4;
  for (int i = 0; i < total; ++i) {
    // With bits = 20, byte 1 has 12 left and stays, byte 2 has 4 and keeps its top half, byte 3
    // has -4 and becomes 0.
    const int keep = bits - 8 * i;
    if (keep >= 8) continue;
    plain.Bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return checker::formatIPAddress(plain) + "/" + std::to_string(bits);
}

std::string playerNetwork(std::string_view address) {
  return addressPrefix(address, 24, 64);
}

}  // namespace reportsvc
