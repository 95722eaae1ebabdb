// Sets of address blocks ("198.51.100.0/24", "2001:db8::/32") and the
// address ranges that belong to the player's own side of a route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace reportsvc {

class AddressBlocks {
 public:
  // A comma-separated list of addresses and CIDR blocks; spaces around the
  // items are allowed, empty items are skipped. An error names the item.
  static checker::Result<AddressBlocks> parse(std::string_view list);

  bool empty() const { return blocks_.empty(); }
  // IPv4-mapped IPv6 addresses count as their IPv4 address.
  bool contains(const checker::IPAddress& address) const;

 private:
  struct Block {
    checker::IPAddress Network;
    int Bits = 0;
  };
  std::vector<Block> blocks_;
};

// Private (RFC 1918, fc00::/7), shared CGNAT (100.64.0.0/10) and link-local
// (169.254.0.0/16, fe80::/10) addresses: the player's home network or the
// access network of the player's provider. No public route leads there.
bool isPlayerSideAddress(const checker::IPAddress& address);

// Private (RFC 1918, fc00::/7) and link-local addresses: no owner, used
// inside home networks and inside operators' networks alike.
bool isPrivateAddress(const checker::IPAddress& address);
// Shared address space for carrier-grade NAT (100.64.0.0/10): an access
// network of a provider.
bool isSharedAddressSpace(const checker::IPAddress& address);

}  // namespace reportsvc
