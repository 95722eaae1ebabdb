// The Linux calls under the shared socket code: BSD sockets, poll and
// getaddrinfo.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/posix/fd.h"
#include "platform/socket_backend.h"

namespace checker::platform::backend {

using posix::FD;

namespace {

// EINTR, EAGAIN and EWOULDBLOCK: nothing moved, try again; other errors end.
Transfer transferred(ssize_t n) {
  // errno is still the one send or recv left, because nothing runs between that call and this
  // check.
  if (n >= 0) return {static_cast<std::size_t>(n), false, Error::none()};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, Error::none()};
  return {0, false, Error::make(std::strerror(errno))};
}

class PosixSocket : public Socket {
 public:
  explicit PosixSocket(FD fd) : fd_(std::move(fd)) {}
  Error waitReady(bool forWrite, TimePoint deadline) override {
    return posix::waitReady(fd_.get(), forWrite ? POLLOUT : POLLIN, deadline);
  }
  Transfer send(std::span<const std::uint8_t> data) override {
    // With MSG_NOSIGNAL, a send to a stream the peer has closed fails with EPIPE instead of
    // raising SIGPIPE, whatever the process does with that signal.
    return transferred(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL));
  }
  Transfer receive(std::span<std::uint8_t> buffer) override {
    return transferred(::recv(fd_.get(), buffer.data(), buffer.size(), 0));
  }

 private:
  FD fd_;
};

}  // namespace

Result<std::unique_ptr<Socket>> connectSocket(Transport transport, const IPv4Address& address,
                                              std::uint16_t port, TimePoint deadline) {
  int type = transport == Transport::TCP ? SOCK_STREAM : SOCK_DGRAM;
  // Non-blocking from the start, so connect returns at once and the deadline governs the wait;
  // close-on-exec keeps the socket out of spawned commands.
  FD fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {nullptr, Error::make(std::strerror(errno))};
  sockaddr_in sa = toSockaddrIn<sockaddr_in>(AF_INET, address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect carries on in the background, and calling it again would give
    // EALREADY, so EINTR is waited out like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return {nullptr, Error::make(std::strerror(errno))};
    if (Error e = posix::waitReady(fd.get(), POLLOUT, deadline)) return {nullptr, e};
    int soError = 0;
    socklen_t length = sizeof soError;
    // Writable only means that the attempt is over. SO_ERROR tells how it went: 0 when connected,
    // or for example ECONNREFUSED, which connect itself could not report in time.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) return {nullptr, Error::make(std::strerror(soError))};
  }
  return {std::make_unique<PosixSocket>(std::move(fd)), Error::none()};
}

std::optional<IPv4Address> parseIPv4Literal(const std::string& host) {
  IPv4Address literal;
  if (::inet_pton(AF_INET, host.c_str(), literal.Bytes.data()) != 1) return std::nullopt;
  return literal;
}

std::vector<IPv4Address> lookUpIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<IPv4Address> found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    found.push_back(fromSockaddrIn(*reinterpret_cast<const sockaddr_in*>(a->ai_addr)));
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace checker::platform::backend
