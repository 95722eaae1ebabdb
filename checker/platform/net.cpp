// The system-independent part of platform/net.h: resolution bounded by a
// deadline, the order of connection attempts, and the deadline rules of
// reads and writes. The calls that differ between systems are in the
// backends (platform/socket_backend.h).
#include "platform/net.h"

#include <chrono>
#include <utility>

#include "platform/call_before.h"
#include "platform/socket_backend.h"

namespace checker::platform {

using backend::Socket;
using backend::Transfer;
using backend::Transport;

namespace {

// Sends all of data before deadline, in as many parts as the system takes.
Error sendAll(Socket& socket, std::span<const std::uint8_t> data, TimePoint deadline) {
  // Empty data succeeds at once, without waiting or looking at the deadline.
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The deadline is a point in time, not a span per part, so many small parts cannot stretch the
    // total.
    if (Error e = socket.waitReady(true, deadline)) return e;
    // Only the unsent tail is offered: with 10 bytes and a first step of 4, the next send starts
    // at offset 4 with 6 left.
    Transfer step = socket.send(data.subspan(sent));
    if (step.Err) return step.Err;
    sent += step.Bytes;
  }
  return Error::none();
}

// Sends data as one datagram before deadline.
Error sendDatagram(Socket& socket, std::span<const std::uint8_t> data, TimePoint deadline) {
  // No progress is counted as in sendAll: a datagram goes whole or not at all, so after WouldBlock
  // the same data is offered again. Empty data still sends one datagram.
  for (;;) {
    if (Error e = socket.waitReady(true, deadline)) return e;
    Transfer step = socket.send(data);
    if (step.Err) return step.Err;
    if (!step.WouldBlock) return Error::none();
  }
}

// One read, waiting for data until deadline.
Result<std::size_t> receiveBefore(Socket& socket, std::span<std::uint8_t> buffer,
                                  TimePoint deadline) {
  for (;;) {
    if (Error e = socket.waitReady(false, deadline)) return {0, e};
    Transfer step = socket.receive(buffer);
    if (step.Err) return {0, step.Err};
    // WouldBlock is kept apart from a count of 0, because 0 is a real result: the end of a TCP
    // stream or an empty datagram.
    if (!step.WouldBlock) return {step.Bytes, Error::none()};
  }
}

// A TCPConnection or UDPSocket over one backend socket, with its deadline,
// never set at first.
template <typename Interface>
class DeadlineSocket : public Interface {
 public:
  explicit DeadlineSocket(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }

 protected:
  std::unique_ptr<Socket> socket_;
  // The earliest point in time, so a deadline nobody set counts as already passed.
  TimePoint deadline_ = TimePoint::min();
};

class SocketTCPConnection : public DeadlineSocket<TCPConnection> {
 public:
  using DeadlineSocket::DeadlineSocket;
  Error writeAll(std::span<const std::uint8_t> data) override {
    return sendAll(*socket_, data, deadline_);
  }
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
    return receiveBefore(*socket_, buffer, deadline_);
  }
};

class SocketUDPSocket : public DeadlineSocket<UDPSocket> {
 public:
  using DeadlineSocket::DeadlineSocket;
  Error send(std::span<const std::uint8_t> data) override {
    return sendDatagram(*socket_, data, deadline_);
  }
  Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    return receiveBefore(*socket_, buffer, deadline_);
  }
};

}  // namespace

Result<std::vector<IPv4Address>> resolveIPv4(const std::string& host, TimePoint deadline) {
  // An embedded NUL would end the name early wherever it is read as a C string.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return {{}, Error::make("no such host")};
  }
  // Literals are answered before the deadline is looked at, so they succeed even when it has
  // passed.
  if (std::optional<IPv4Address> literal = backend::parseIPv4Literal(host)) {
    return {{*literal}, Error::none()};
  }
  if (std::chrono::steady_clock::now() >= deadline) return {{}, Error::make("timeout")};
  // host is captured by value because the lookup may outlive this call and the caller's string.
  auto found = callBefore([host] { return backend::lookUpIPv4(host); }, deadline);
  // No value means the deadline came first; an empty list means the lookup ended and found
  // nothing.
  if (!found) return {{}, Error::make("timeout")};
  if (found->empty()) return {{}, Error::make("no such host")};
  return {std::move(*found), Error::none()};
}

Result<std::unique_ptr<TCPConnection>> connectTCP(const std::string& host, std::uint16_t port,
                                                  TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  // Stays the result only if there is no address to try; otherwise the error of the latest attempt
  // replaces it.
  Error last = Error::make("no address");
  for (const IPv4Address& address : addresses.Value) {
    // The attempts share one deadline, so an address that never answers can use up the time of
    // those after it.
    auto socket = backend::connectSocket(Transport::TCP, address, port, deadline);
    if (!socket.Err) {
      return {std::make_unique<SocketTCPConnection>(std::move(socket.Value)), Error::none()};
    }
    last = socket.Err;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return {nullptr, last};
}

Result<std::unique_ptr<UDPSocket>> connectUDP(const std::string& host, std::uint16_t port,
                                              TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  // front() needs a non-empty list; resolveIPv4 ensures it by reporting an empty result as an
  // error.
  auto socket = backend::connectSocket(Transport::UDP, addresses.Value.front(), port, deadline);
  if (socket.Err) return {nullptr, socket.Err};
  return {std::make_unique<SocketUDPSocket>(std::move(socket.Value)), Error::none()};
}

}  // namespace checker::platform
