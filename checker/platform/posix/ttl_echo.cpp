/*
 * Sends one TTL-limited ICMP echo request and returns the first matching answer, either an ICMP
 * error from the socket's error queue or an echo reply from its normal receive path. The opener
 * turns on error queueing and hands the socket over; an echo then sets the TTL, empties the error
 * queue, sends under a new sequence number and polls until the deadline. The sequence number ties
 * an answer to its request, so late answers to earlier ones are skipped. Socket and counter
 * persist between calls, which must not overlap on one object.
 */
#include "platform/ttl_echo.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"
#include "platform/socket_backend.h"

namespace checker::platform {

using posix::FD;

namespace {

// A datagram ICMP socket: the kernel writes the identifier (the socket's
// port) and the checksum, delivers only this socket's echo replies, and puts
// the ICMP errors about its own requests (a router's time exceeded) on the
// socket's error queue with the router's address as the offender.
class SocketTTLEcho : public TTLEcho {
 public:
  explicit SocketTTLEcho(FD fd) : fd_(std::move(fd)) {}

  Result<std::optional<TTLEchoAnswer>> echo(const IPv4Address& to, int ttl,
                                            Duration timeout) override {
    if (setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
      return {std::nullopt, Error::make(std::strerror(errno))};
    // An old error left queued would raise POLLERR in the wait below and could make this send fail
    // in its place.
    drainErrors();
    const std::uint16_t sequence = ++sequence_;
    // Eight header bytes, beginning with type 8 (echo request) and code 0, then seven of payload.
    // The sequence goes in high byte first: 258 is sent as 1, 2, and sequenceOf reads back 1 << 8
    // | 2 = 258.
    std::array<std::uint8_t, 15> request{8,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         static_cast<std::uint8_t>(sequence >> 8),
                                         static_cast<std::uint8_t>(sequence & 0xFF),
                                         'q',
                                         'u',
                                         'o',
                                         'r',
                                         'v',
                                         'e',
                                         'l'};
    sockaddr_in sa = backend::toSockaddrIn<sockaddr_in>(AF_INET, to, 0);
    const TimePoint start = std::chrono::steady_clock::now();
    const TimePoint until = start + timeout;
    if (::sendto(fd_.get(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
      return {std::nullopt, Error::make(std::strerror(errno))};
    for (;;) {
      const TimePoint now = std::chrono::steady_clock::now();
      // Silence is an empty result without an error; a zero timeout ends here right after the
      // send.
      if (now >= until) return {std::nullopt, Error::none()};
      // Rounded up: with 0.4 ms left, rounding down would give poll 0 and spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return {std::nullopt, Error::make(std::strerror(errno))};
      // Timed out or interrupted by a signal: the check at the top of the loop decides whether to
      // wait on.
      if (ready <= 0) continue;
      // poll reports POLLERR without being asked for it. An answer that does not match leaves the
      // loop waiting for the time that remains.
      if (p.revents & POLLERR) {
        if (auto answer = readError(sequence, start)) return {answer, Error::none()};
      }
      if (p.revents & POLLIN) {
        if (auto answer = readReply(sequence, start)) return {answer, Error::none()};
      }
    }
  }

 private:
  static std::uint16_t sequenceOf(const std::uint8_t* message, std::size_t length) {
    if (length < 8) return 0;
    return static_cast<std::uint16_t>(message[6] << 8 | message[7]);
  }

  // Errors about earlier requests (answers that came after their timeout).
  void drainErrors() {
    std::array<std::uint8_t, 512> data{};
    alignas(cmsghdr) char control[512];
    for (;;) {
      // Built anew each pass, since recvmsg overwrites the lengths in the header.
      iovec iov{data.data(), data.size()};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    }
  }

  std::optional<TTLEchoAnswer> readError(std::uint16_t sequence, TimePoint start) {
    std::array<std::uint8_t, 512> data{};
    alignas(cmsghdr) char control[512];
    iovec iov{data.data(), data.size()};
    sockaddr_in target{};
    msghdr message{};
    // Receives the address the request was sent to, not the router's; that one comes from the
    // control data.
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    const TimePoint at = std::chrono::steady_clock::now();
    if (got < 0) return std::nullopt;
    // The queued error carries our own request back: match its sequence.
    if (sequenceOf(data.data(), static_cast<std::size_t>(got)) != sequence) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(c), sizeof error);
      // Errors raised by the local host have another origin and name no router.
      if (error.ee_origin != SO_EE_ORIGIN_ICMP) continue;
      // Time exceeded, or unreachable from a router that would not pass it.
      if (error.ee_type != ICMP_TIME_EXCEEDED && error.ee_type != ICMP_DEST_UNREACH) continue;
      sockaddr_in offender;
      // The offender's address lies directly behind the error structure in the same control
      // message.
      std::memcpy(&offender, reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c)) + sizeof error,
                  sizeof offender);
      TTLEchoAnswer answer;
      answer.From = backend::fromSockaddrIn(offender);
      answer.RoundTrip = at - start;
      answer.FromDestination = false;
      return answer;
    }
    return std::nullopt;
  }

  std::optional<TTLEchoAnswer> readReply(std::uint16_t sequence, TimePoint start) {
    std::array<std::uint8_t, 512> data{};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = ::recvfrom(fd_.get(), data.data(), data.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
    const TimePoint at = std::chrono::steady_clock::now();
    // Type 0 is an echo reply; it stands at byte 0 because this kind of socket delivers no IP
    // header.
    if (got < 8 || data[0] != 0) return std::nullopt;
    if (sequenceOf(data.data(), static_cast<std::size_t>(got)) != sequence) return std::nullopt;
    TTLEchoAnswer answer;
    answer.From = backend::fromSockaddrIn(from);
    answer.RoundTrip = at - start;
    answer.FromDestination = true;
    return answer;
  }

  FD fd_;
  std::uint16_t sequence_ = 0;
};

}  // namespace

Result<std::unique_ptr<TTLEcho>> openTTLEcho() {
  FD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return {nullptr, Error::make(std::strerror(errno))};
  // Without IP_RECVERR the routers' errors would not be queued, and readError would find nothing.
  int one = 1;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one) != 0)
    return {nullptr, Error::make(std::strerror(errno))};
  return {std::make_unique<SocketTTLEcho>(std::move(fd)), Error::none()};
}

}  // namespace checker::platform
