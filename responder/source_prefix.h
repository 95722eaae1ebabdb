// The prefix a source address is counted under, and the hash that files
// prefixes in tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <sys/socket.h>

namespace responder {

// /24 for IPv4 (also when it arrives as an IPv4-mapped IPv6 address), /64
// for IPv6.
struct SourcePrefix {
  bool IPv6 = false;
  std::uint64_t Bits = 0;  // the prefix's leading bits, right-aligned
  bool operator==(const SourcePrefix&) const = default;
};

SourcePrefix prefixOf(const sockaddr_storage& address);
// "192.0.2.0/24" or "2001:db8:1:2::/64".
std::string prefixText(const SourcePrefix& prefix);

// SipHash-2-4 of a prefix under a 128-bit key. The default key is drawn at
// random once per process: a client that cannot know it cannot choose
// prefixes that all fall into one bucket of a table.
class PrefixHash {
 public:
  PrefixHash();
  PrefixHash(std::uint64_t key0, std::uint64_t key1) : key0_(key0), key1_(key1) {}
  std::size_t operator()(const SourcePrefix& prefix) const;
  // The same hash of 16 bytes (the quality stream's session keys, chosen by
  // the client).
  std::size_t operator()(std::span<const std::uint8_t, 16> bytes) const;

 private:
  std::uint64_t key0_;
  std::uint64_t key1_;
};

}  // namespace responder
