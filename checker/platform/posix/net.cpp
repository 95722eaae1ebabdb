#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/fd.h"

namespace checker::platform {

using posix::FD;
using posix::waitReady;

namespace {

// One lookup on a worker thread. The caller waits for it only until its
// deadline; a lookup that takes longer finishes on its own and frees the
// state it shares with the caller when the last of the two lets go.
struct Lookup {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  bool Failed = true;
  std::vector<IPv4Address> Addresses;
};

void lookUp(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<IPv4Address> found;
  if (rc == 0) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      IPv4Address address;
      std::memcpy(address.Bytes.data(), &in->sin_addr, 4);
      found.push_back(address);
    }
    ::freeaddrinfo(list);
  }
  std::lock_guard<std::mutex> lock(lookup->Mutex);
  lookup->Addresses = std::move(found);
  lookup->Failed = lookup->Addresses.empty();
  lookup->Finished = true;
  lookup->Done.notify_all();
}

sockaddr_in toSockaddr(const IPv4Address& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.Bytes.data(), 4);
  return sa;
}

// One recv on a non-blocking socket, waiting for data until deadline; a
// stream's end reads as 0 bytes.
Result<std::size_t> receiveBefore(int fd, std::span<std::uint8_t> buffer, TimePoint deadline) {
  for (;;) {
    if (Error e = waitReady(fd, POLLIN, deadline)) return {0, e};
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return {static_cast<std::size_t>(n), Error::none()};
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, Error::make(std::strerror(errno))};
  }
}

class PosixTCPConnection : public TCPConnection {
 public:
  explicit PosixTCPConnection(FD fd) : fd_(std::move(fd)) {}
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }
  Error writeAll(std::span<const std::uint8_t> data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (Error e = waitReady(fd_.get(), POLLOUT, deadline_)) return e;
      ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::make(std::strerror(errno));
      }
    }
    return Error::none();
  }
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
    return receiveBefore(fd_.get(), buffer, deadline_);
  }

 private:
  FD fd_;
  TimePoint deadline_ = TimePoint::min();
};

class PosixUDPSocket : public UDPSocket {
 public:
  explicit PosixUDPSocket(FD fd) : fd_(std::move(fd)) {}
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }
  Error send(std::span<const std::uint8_t> data) override {
    for (;;) {
      if (Error e = waitReady(fd_.get(), POLLOUT, deadline_)) return e;
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return Error::none();
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return Error::make(std::strerror(errno));
    }
  }
  Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    return receiveBefore(fd_.get(), buffer, deadline_);
  }

 private:
  FD fd_;
  TimePoint deadline_ = TimePoint::min();
};

Result<FD> connectOne(int type, const IPv4Address& address, std::uint16_t port,
                      TimePoint deadline) {
  FD fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {FD(), Error::make(std::strerror(errno))};
  sockaddr_in sa = toSockaddr(address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
    return {std::move(fd), Error::none()};
  if (errno != EINPROGRESS && errno != EINTR) return {FD(), Error::make(std::strerror(errno))};
  if (Error e = waitReady(fd.get(), POLLOUT, deadline)) return {FD(), e};
  int soError = 0;
  socklen_t length = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
  if (soError != 0) return {FD(), Error::make(std::strerror(soError))};
  return {std::move(fd), Error::none()};
}

}  // namespace

Result<std::vector<IPv4Address>> resolveIPv4(const std::string& host, TimePoint deadline) {
  IPv4Address literal;
  if (::inet_pton(AF_INET, host.c_str(), literal.Bytes.data()) == 1)
    return {{literal}, Error::none()};
  if (host.empty() || host.find('\0') != std::string::npos)
    return {{}, Error::make("no such host")};
  if (std::chrono::steady_clock::now() >= deadline) return {{}, Error::make("timeout")};

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread(lookUp, lookup, host).detach();
  } catch (const std::system_error&) {
    return {{}, Error::make("cannot start the lookup")};
  }
  std::unique_lock<std::mutex> lock(lookup->Mutex);
  if (!lookup->Done.wait_until(lock, deadline, [&] { return lookup->Finished; }))
    return {{}, Error::make("timeout")};
  if (lookup->Failed) return {{}, Error::make("no such host")};
  return {lookup->Addresses, Error::none()};
}

Result<std::unique_ptr<TCPConnection>> connectTCP(const std::string& host, std::uint16_t port,
                                                  TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  Error last = Error::make("no address");
  for (const IPv4Address& address : addresses.Value) {
    auto fd = connectOne(SOCK_STREAM, address, port, deadline);
    if (!fd.Err) return {std::make_unique<PosixTCPConnection>(std::move(fd.Value)), Error::none()};
    last = fd.Err;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return {nullptr, last};
}

Result<std::unique_ptr<UDPSocket>> connectUDP(const std::string& host, std::uint16_t port,
                                              TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  auto fd = connectOne(SOCK_DGRAM, addresses.Value.front(), port, deadline);
  if (fd.Err) return {nullptr, fd.Err};
  return {std::make_unique<PosixUDPSocket>(std::move(fd.Value)), Error::none()};
}

}  // namespace checker::platform
