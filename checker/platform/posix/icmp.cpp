#include "platform/icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/posix/fd.h"
#include "platform/socket_backend.h"

namespace checker::platform {

using posix::FD;
using posix::waitReady;

namespace {

sockaddr_in toSockaddr(const IPv4Address& address, std::uint16_t port) {
  return backend::toSockaddrIn<sockaddr_in>(AF_INET, address, port);
}

class SocketEndpoint : public ICMPEndpoint {
 public:
  SocketEndpoint(FD fd, bool datagram) : fd_(std::move(fd)), datagram_(datagram) {}
  bool datagram() const override { return datagram_; }

  Claim claimIdentifier(std::uint16_t identifier) override {
    if (!datagram_) return Claim::Done;  // a raw socket sends our bytes as they are
    // Linux writes the local port of a datagram ICMP socket into the
    // identifier of every echo request it sends and delivers only replies
    // that carry it, so the socket must own the port equal to the drawn
    // identifier. Port 0 would mean "any port": draw another.
    if (identifier == 0) return Claim::Taken;
    sockaddr_in local = toSockaddr(IPv4Address{}, identifier);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      return errno == EADDRINUSE ? Claim::Taken : Claim::Failed;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ntohs(bound.sin_port) != identifier)
      return Claim::Failed;
    return Claim::Done;
  }

  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }

  Error send(std::span<const std::uint8_t> message, const IPv4Address& to) override {
    // Both kinds take a plain IPv4 socket address; the datagram kind reads
    // its port field, which must be 0.
    sockaddr_in sa = toSockaddr(to, 0);
    for (;;) {
      if (Error e = waitReady(fd_.get(), POLLOUT, deadline_)) return e;
      ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), 0,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (n >= 0) return Error::none();
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return Error::make(std::strerror(errno));
    }
  }

  Result<std::size_t> receive(std::span<std::uint8_t> buffer, IPv4Address& from) override {
    for (;;) {
      if (Error e = waitReady(fd_.get(), POLLIN, deadline_)) return {0, e};
      sockaddr_in sa{};
      socklen_t length = sizeof sa;
      ssize_t n = ::recvfrom(fd_.get(), packet_.data(), packet_.size(), 0,
                             reinterpret_cast<sockaddr*>(&sa), &length);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return {0, Error::make(std::strerror(errno))};
      }
      from = backend::fromSockaddrIn(sa);
      auto packet = std::span<const std::uint8_t>(packet_).first(static_cast<std::size_t>(n));
      return {backend::copyICMPMessage(packet, !datagram_, buffer), Error::none()};
    }
  }

 private:
  FD fd_;
  bool datagram_;
  TimePoint deadline_ = TimePoint::min();
  std::array<std::uint8_t, 65536> packet_{};
};

}  // namespace

Result<std::unique_ptr<ICMPEndpoint>> openICMPDatagram() {
  FD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return {nullptr, Error::make(std::strerror(errno))};
  return {std::make_unique<SocketEndpoint>(std::move(fd), true), Error::none()};
}

Result<std::unique_ptr<ICMPEndpoint>> openICMPRaw() {
  FD fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return {nullptr, Error::make(std::strerror(errno))};
  sockaddr_in any = toSockaddr(IPv4Address{}, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return {nullptr, Error::make(std::strerror(errno))};
  return {std::make_unique<SocketEndpoint>(std::move(fd), false), Error::none()};
}

}  // namespace checker::platform
