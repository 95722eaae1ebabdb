// IPv4 name resolution and TCP/UDP sockets bounded by deadlines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"

namespace checker::platform {

struct IPv4Address {
  std::array<std::uint8_t, 4> Bytes{};
  bool operator==(const IPv4Address&) const = default;
};

// The IPv4 addresses of host, in the resolver's order. An IPv4 literal in
// dotted decimal gives itself at once, without a lookup; any other text goes
// to the system resolver for IPv4 addresses only. Gives up with an error when
// deadline passes first (the lookup itself may go on in the background; the
// caller never waits for it). An error also when the host has no IPv4
// address. The host text must already be checked as a name or literal.
Result<std::vector<IPv4Address>> resolveIPv4(const std::string& host, TimePoint deadline);

// A connected TCP stream. Closed when destroyed.
class TCPConnection {
 public:
  virtual ~TCPConnection() = default;
  // Sets the point in time after which reads and writes fail. Until it is
  // set, they fail at once rather than block without a limit.
  virtual void setDeadline(TimePoint deadline) = 0;
  // Writes all of data. An error when the stream fails or the deadline
  // passes before everything was handed to the system.
  virtual Error writeAll(std::span<const std::uint8_t> data) = 0;
  // Waits for data and reads at most buffer.size() bytes. Value 0 means the
  // peer closed the stream. An error when the read fails or the deadline
  // passes first.
  virtual Result<std::size_t> readSome(std::span<std::uint8_t> buffer) = 0;
};

// Resolves host (resolveIPv4) and connects to port on its addresses in
// turn, all before deadline. An error when no address connects in time.
Result<std::unique_ptr<TCPConnection>> connectTCP(const std::string& host, std::uint16_t port,
                                                  TimePoint deadline);

// A UDP socket connected to one peer: it sends only there and receives only
// from there. Closed when destroyed.
class UDPSocket {
 public:
  virtual ~UDPSocket() = default;
  // As for TCPConnection.
  virtual void setDeadline(TimePoint deadline) = 0;
  // Sends data as one datagram.
  virtual Error send(std::span<const std::uint8_t> data) = 0;
  // Receives one datagram into buffer; a longer datagram is cut to the
  // buffer (not an error). An error when the read fails (an earlier
  // datagram answered by "port unreachable" among others) or the deadline
  // passes first.
  virtual Result<std::size_t> receive(std::span<std::uint8_t> buffer) = 0;
};

// Resolves host (resolveIPv4) before deadline and connects a UDP socket to
// port on its first address. Sends nothing.
Result<std::unique_ptr<UDPSocket>> connectUDP(const std::string& host, std::uint16_t port,
                                              TimePoint deadline);

}  // namespace checker::platform
