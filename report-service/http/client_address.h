// Which address a request comes from: the peer, or, when the peer is a
// trusted reverse proxy, the client that proxy names in X-Forwarded-For.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diagnosis/address_blocks.h"

namespace reportsvc {

class TrustedProxies {
 public:
  // Addresses ("192.0.2.1", "::1") or CIDR blocks ("10.0.0.0/8").
  static checker::Result<TrustedProxies> parse(const std::vector<std::string>& items);

  bool empty() const { return blocks_.empty(); }
  bool contains(std::string_view address) const;

 private:
  AddressBlocks blocks_;
};

// The client's address: the peer when it is not trusted; otherwise the
// X-Forwarded-For entries walked from the right, skipping trusted proxies,
// and the first one that is not trusted. An entry that is not an address
// ends the walk at the last address believed.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const TrustedProxies& trusted);

}  // namespace reportsvc
