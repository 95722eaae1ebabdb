// IP address text: strict parsing and canonical writing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace checker {

struct IPAddress {
  bool V6 = false;
  // IPv4 in Bytes[0..3]; IPv6 in all 16 bytes.
  std::array<std::uint8_t, 16> Bytes{};
  bool operator==(const IPAddress&) const = default;
};

// Parses an IPv4 address in dotted decimal (four parts 0-255, no leading
// zeros, nothing else) or an IPv6 address in any RFC 4291 text form (with an
// embedded dotted IPv4 tail allowed). A zone suffix ("%eth0") is rejected, as
// is anything else.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// Canonical text: dotted decimal for IPv4 and for IPv4-mapped IPv6
// (::ffff:a.b.c.d written as a.b.c.d); RFC 5952 for other IPv6 (lower case,
// longest run of two or more zero groups compressed, first such run on ties).
std::string formatIPAddress(const IPAddress& address);

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
bool isLoopback(const IPAddress& address);

}  // namespace checker
