// Which addresses the responder traces to on request: global unicast only,
// so that it never maps anyone's internal network, its own included.
#pragma once

#include <cstdint>
#include <vector>

namespace responder {

// An IPv4 network in host byte order.
struct IPv4Network {
  std::uint32_t Address = 0;
  std::uint32_t Mask = 0;
  bool contains(std::uint32_t address) const { return (address & Mask) == (Address & Mask); }
};

enum class TargetRefusal {
  None,
  Private,        // 10/8, 172.16/12, 192.168/16
  Shared,         // 100.64/10, carrier-grade NAT
  Loopback,       // 127/8
  LinkLocal,      // 169.254/16
  Multicast,      // 224/4
  Documentation,  // 192.0.2/24, 198.51.100/24, 203.0.113/24
  Reserved,       // 0/8, 192.0.0/24, 192.88.99/24, 198.18/15, 240/4 and broadcast
  OwnNetwork,     // a network of one of this host's interfaces
};

// Why address (host byte order) may not be traced to, or None. The
// documentation ranges pass only when allowDocumentation (tests in network
// namespaces use them); the host's own networks never do.
TargetRefusal classifyTarget(std::uint32_t address, bool allowDocumentation,
                             const std::vector<IPv4Network>& ownNetworks);

// "private", "shared", ...: the word the answer and the counters use.
const char* refusalName(TargetRefusal refusal);

// The IPv4 networks of this host's interfaces, read again on each call
// (addresses come and go). Through an AF_INET socket's ioctl, so the unit
// needs no netlink socket.
std::vector<IPv4Network> ownNetworks();

}  // namespace responder
