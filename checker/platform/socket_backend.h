// What the shared socket code (platform/net.cpp, platform/icmp_packet.cpp)
// builds on: the few calls that differ between systems. Internal to
// checker/platform; each backend folder implements the calls declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace checker::platform::backend {

// What one send or receive that does not wait achieved.
struct Transfer {
  std::size_t Bytes = 0;
  bool WouldBlock = false;  // nothing moved: wait for readiness and try again
  Error Err;
};

// A connected non-blocking TCP or UDP socket. Closed when destroyed.
class Socket {
 public:
  virtual ~Socket() = default;
  // Waits until the socket is writable (forWrite) or readable, or deadline
  // passes (an error "timeout"). Readiness includes an error on the socket:
  // the next send or receive reports it.
  virtual Error waitReady(bool forWrite, TimePoint deadline) = 0;
  // Hands data (or its first part) to the system; Bytes tells how much.
  virtual Transfer send(std::span<const std::uint8_t> data) = 0;
  // Reads at most buffer.size() bytes; a longer datagram is cut to the
  // buffer, not an error. 0 bytes from a stream: the peer closed it.
  virtual Transfer receive(std::span<std::uint8_t> buffer) = 0;
};

enum class Transport { TCP, UDP };

// A socket of transport connected to address and port. For TCP the
// connection is waited for until deadline; UDP only fixes the peer.
Result<std::unique_ptr<Socket>> connectSocket(Transport transport, const IPv4Address& address,
                                              std::uint16_t port, TimePoint deadline);

// host as an IPv4 literal in dotted decimal, as the system reads one.
std::optional<IPv4Address> parseIPv4Literal(const std::string& host);

// The IPv4 addresses the system resolver gives for host, in its order; empty
// when the lookup fails. Blocks as long as the resolver does.
std::vector<IPv4Address> lookUpIPv4(const std::string& host);

// The system's sockaddr_in for address and port, and back. Both systems name
// the fields alike and keep port and address in network byte order; family
// is the system's AF_INET.
template <typename SockaddrIn>
SockaddrIn toSockaddrIn(int family, const IPv4Address& address, std::uint16_t port) {
  SockaddrIn sa{};
  sa.sin_family = static_cast<decltype(sa.sin_family)>(family);
  const std::uint8_t portBytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                     static_cast<std::uint8_t>(port & 0xFF)};
  std::memcpy(&sa.sin_port, portBytes, sizeof portBytes);
  std::memcpy(&sa.sin_addr, address.Bytes.data(), address.Bytes.size());
  return sa;
}

template <typename SockaddrIn>
IPv4Address fromSockaddrIn(const SockaddrIn& sa) {
  IPv4Address address;
  std::memcpy(address.Bytes.data(), &sa.sin_addr, address.Bytes.size());
  return address;
}

// The ICMP message of a received packet: a raw socket hands over the IPv4
// header in front of it (hasIPHeader), whose length is in the low nibble of
// the first byte, in 32-bit words. Copies the message to buffer, cut to its
// size, and returns the count copied.
std::size_t copyICMPMessage(std::span<const std::uint8_t> packet, bool hasIPHeader,
                            std::span<std::uint8_t> buffer);

}  // namespace checker::platform::backend
