/*
 * Decides whether an IPv4 address may be traced to and gives the reason when it may not.
 * classifyTarget checks a fixed table of special ranges first and then the networks passed in,
 * which ownNetworks reads from the interfaces. Addresses are compared in host byte order
 * throughout, so whatever comes from the socket API is converted before it is stored.
 */
#include "target_scope.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/posix/fd.h"

namespace responder {

namespace {

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. mask(12) is
// 0xFFF00000.
constexpr std::uint32_t mask(int bits) {
  return bits == 0 ? 0 : ~0u << (32 - bits);
}

struct Range {
  std::uint32_t Address;
  int Bits;
  TargetRefusal Why;
};

// Each Address must have no bits set below its prefix length, or the comparison in classifyTarget
// could not match it.
constexpr std::array<Range, 16> kRanges{{
    {ip(0, 0, 0, 0), 8, TargetRefusal::Reserved},
    {ip(10, 0, 0, 0), 8, TargetRefusal::Private},
    {ip(100, 64, 0, 0), 10, TargetRefusal::Shared},
    {ip(127, 0, 0, 0), 8, TargetRefusal::Loopback},
    {ip(169, 254, 0, 0), 16, TargetRefusal::LinkLocal},
    {ip(172, 16, 0, 0), 12, TargetRefusal::Private},
    {ip(192, 0, 0, 0), 24, TargetRefusal::Reserved},
    {ip(192, 0, 2, 0), 24, TargetRefusal::Documentation},
    {ip(192, 88, 99, 0), 24, TargetRefusal::Reserved},
    {ip(192, 168, 0, 0), 16, TargetRefusal::Private},
    {ip(198, 18, 0, 0), 15, TargetRefusal::Reserved},
    {ip(198, 51, 100, 0), 24, TargetRefusal::Documentation},
    {ip(203, 0, 113, 0), 24, TargetRefusal::Documentation},
    {ip(224, 0, 0, 0), 4, TargetRefusal::Multicast},
    {ip(240, 0, 0, 0), 4, TargetRefusal::Reserved},
    {ip(255, 255, 255, 255), 32, TargetRefusal::Reserved},
}};

}  // namespace

TargetRefusal classifyTarget(std::uint32_t address, bool allowDocumentation,
                             const std::vector<IPv4Network>& ownNetworks) {
  for (const Range& range : kRanges) {
    if ((address & mask(range.Bits)) != range.Address) continue;
    // Moves on instead of returning None, so an allowed documentation address is still checked
    // against the host's own networks.
    if (range.Why == TargetRefusal::Documentation && allowDocumentation) continue;
    return range.Why;
  }
  for (const IPv4Network& own : ownNetworks)
    if (own.contains(address)) return TargetRefusal::OwnNetwork;
  return TargetRefusal::None;
}

const char* refusalName(TargetRefusal refusal) {
  switch (refusal) {
    case TargetRefusal::None:
      return "none";
    case TargetRefusal::Private:
      return "private";
    case TargetRefusal::Shared:
      return "shared";
    case TargetRefusal::Loopback:
      return "loopback";
    case TargetRefusal::LinkLocal:
      return "link-local";
    case TargetRefusal::Multicast:
      return "multicast";
    case TargetRefusal::Documentation:
      return "documentation";
    case TargetRefusal::Reserved:
      return "reserved";
    case TargetRefusal::OwnNetwork:
      return "own-network";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compiler warnings point out an enumerator without a name.
  return "reserved";
}

std::vector<IPv4Network> ownNetworks() {
  std::vector<IPv4Network> networks;
  checker::platform::posix::FD s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return networks;
  std::array<ifreq, 256> requests{};
  ifconf conf{};
  conf.ifc_len = static_cast<int>(sizeof requests);
  conf.ifc_req = requests.data();
  if (::ioctl(s.get(), SIOCGIFCONF, &conf) != 0) return networks;
  // The ioctl replaces ifc_len, the buffer's size on entry, with the number of bytes it filled in.
  const std::size_t count = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
  for (std::size_t i = 0; i < count && i < requests.size(); ++i) {
    ifreq request = requests[i];
    if (request.ifr_addr.sa_family != AF_INET) continue;
    sockaddr_in address;
    // Copied out before the netmask query, because that ioctl writes its answer into the same
    // union of the request.
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    IPv4Network network;
    network.Address = ntohl(address.sin_addr.s_addr);
    // Holds if the netmask query fails: the network then covers the interface's own address alone.
    network.Mask = ~0u;
    if (::ioctl(s.get(), SIOCGIFNETMASK, &request) == 0) {
      sockaddr_in netmask;
      std::memcpy(&netmask, &request.ifr_netmask, sizeof netmask);
      network.Mask = ntohl(netmask.sin_addr.s_addr);
    }
    networks.push_back(network);
  }
  return networks;
}

}  // namespace responder
